// Player data that a damaged or hostile media could hold: directory entries that
// point back up the tree or nowhere, and names that are no safe host names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "exports/player_fixture.h"
#include "media/media_state.h"
#include "platform/platform.h"
#include "tables/fdt.h"
#include "wire/byte_order.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

class Damaged : public PlayerTest {
  protected:
    Damaged() { LeavesDamage(); }
    void Put(const std::string& name, std::size_t size, unsigned seed = 1) {
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, Pattern(size, seed)).c_str()), 0)
            << name;
    }
    // Points entry `name` of the current directory at another block, on flash.
    static void Repoint(const std::string& name, int start) {
        const int dir = Media().current_dir;
        ASSERT_EQ(LoadFDT(dir), Status::Ok);
        for (int k = 0; k < ListedCount(); ++k) {
            if (SlotName(k) != name) continue;
            StoreLe16(FdtSlot(k), fdt::kStartBlock, static_cast<std::uint32_t>(start));
            ASSERT_EQ(StoreFDT(dir), Status::Ok);
            return;
        }
        FAIL() << "no entry " << name;
    }

    // Root: keep.bin and A; A: f.bin and B, whose entry is pointed at target.
    void BuildLoop(bool to_root) {
        Put("keep.bin", 3000, 7);
        ASSERT_EQ(Make_Dir_Flash("A"), 1);
        a_block_ = Record("A").start_block;
        ASSERT_EQ(Change_Dir_Flash("A"), 1);
        Put("f.bin", 100);
        ASSERT_EQ(Make_Dir_Flash("B"), 1);
        Repoint("B", to_root ? 0 : a_block_);
        ASSERT_EQ(Change_Dir_Flash(".."), 1);
    }
    int a_block_ = 0;
};

class Loop : public Damaged, public ::testing::WithParamInterface<bool> {};

TEST_P(Loop, SizeCopyAndDeleteStopAtAnAncestor) {
    BuildLoop(GetParam());
    EXPECT_EQ(GetDirSize("A"), 100);

    Copy_File_From_Flash(nullptr, "A");
    EXPECT_TRUE(fs::exists(host_.root() / "A/f.bin"));
    EXPECT_FALSE(fs::exists(host_.root() / "A/B"));
    EXPECT_EQ(Media().current_dir, 0);

    EXPECT_EQ(del_file_Flash("A"), 1);
    EXPECT_EQ(Listing(), std::vector<std::string>{"keep.bin"});
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "keep.bin"), 0);
    EXPECT_EQ(Copied("keep.bin"), Pattern(3000, 7));
}

INSTANTIATE_TEST_SUITE_P(ToParentAndToRoot, Loop, ::testing::Bool());

TEST_F(Damaged, ADirectoryEntryNamingNoBlockIsNotEntered) {
    ASSERT_EQ(Make_Dir_Flash("Z"), 1);
    Repoint("Z", 0xFFFF);
    EXPECT_EQ(Change_Dir_Flash("Z"), 1);
    EXPECT_EQ(Media().current_dir, 0);
    EXPECT_EQ(GetDirSize("Z"), 0);
    EXPECT_EQ(Copy_File_From_Flash(nullptr, "Z"), -1);
    EXPECT_FALSE(fs::exists(host_.root() / "Z"));
    EXPECT_EQ(Listing(), std::vector<std::string>{"Z"});
}

TEST_F(Damaged, PlayerNamesNeverLeadOutsideTheTargetFolder) {
    ASSERT_EQ(Make_Dir_Flash("X"), 1);
    ASSERT_EQ(Change_Dir_Flash("X"), 1);
    // A POSIX file may be named anything but '/' and NUL; Windows refuses more.
    constexpr bool kPosix = platform::kPathSeparator == '/';
    struct Case {
        const char* name;
        bool made;
    };
    const Case cases[] = {
        {"../evil", false}, {"a\\b", kPosix}, {"C:x", kPosix}, {"x\x01y", kPosix}, {"/abs", false}};
    int i = 0;
    std::vector<std::string> expected{"X"};
    for (const Case& c : cases) {
        const std::string plain = "h" + std::to_string(i++);
        Put(plain, 10);
        ASSERT_EQ(ReName_Flash(plain.c_str(), c.name), 1) << c.name;
        EXPECT_EQ(Read_A_File_From_Flash(nullptr, c.name), c.made ? 0 : -1) << c.name;
        if (c.made) {
            expected.push_back(std::string("X/") + c.name);
            fs::remove(host_.root() / c.name);
        }
    }
    Put("ok.bin", 10);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    EXPECT_EQ(Copy_File_From_Flash(nullptr, "X"), 0);  // the last entry, ok.bin, was copied
    EXPECT_TRUE(fs::exists(host_.root() / "X/ok.bin"));
    std::vector<std::string> made;
    for (const auto& e : fs::recursive_directory_iterator(host_.root())) {
        const auto relative = fs::relative(e.path(), host_.root());
        if (*relative.begin() != "in") made.push_back(relative.string());
    }
    expected.push_back("X/ok.bin");
    std::sort(made.begin(), made.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(made, expected);
    EXPECT_FALSE(fs::exists(host_.root().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists("/abs"));
}

// Its bytes are gone: an empty host file would pass for the file, so none is made.
TEST_F(Damaged, AnEntryWithoutAChainFailsToReadAndMakesNoHostFile) {
    Put("lost.bin", 5000);
    Put("empty.bin", 0);
    Repoint("lost.bin", 700);  // a free block: no chain starts there
    EXPECT_EQ(Read_A_File_From_Flash(nullptr, "lost.bin"), -1);
    EXPECT_FALSE(fs::exists(host_.root() / "lost.bin"));
    unsigned char buffer[16];
    EXPECT_EQ(velk_read_range("lost.bin", 0, buffer, 16), VELK_RANGE_NO_CHAIN);
    velk_entry info{};
    ASSERT_EQ(velk_entry_info("lost.bin", &info), VELK_RANGE_FILLED);
    EXPECT_EQ(info.stored_size, 5000);  // the recorded size stays in view
    // A file of no bytes needs no chain to read.
    EXPECT_EQ(Read_A_File_From_Flash(nullptr, "empty.bin"), 0);
    EXPECT_TRUE(fs::exists(host_.root() / "empty.bin"));
}

}  // namespace
}  // namespace velk::test
