// Player data that a damaged or hostile media could hold: directory entries that
// point back up the tree or nowhere, and names that are no safe host names.
#include <gtest/gtest.h>

#include <filesystem>

#include "exports/player_fixture.h"
#include "media/media_state.h"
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
    const char* hostile[] = {"../evil", "a\\b", "C:x", "x\x01y", "/abs"};
    int i = 0;
    for (const char* name : hostile) {
        const std::string plain = "h" + std::to_string(i++);
        Put(plain, 10);
        ASSERT_EQ(ReName_Flash(plain.c_str(), name), 1) << name;
        EXPECT_EQ(Read_A_File_From_Flash(nullptr, name), -1) << name;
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
    EXPECT_EQ(made, (std::vector<std::string>{"X", "X/ok.bin"}));
    EXPECT_FALSE(fs::exists(host_.root().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists("/abs"));
}

TEST_F(Damaged, AnEntryWithoutAChainReadsAsAnEmptyFile) {
    Put("lost.bin", 5000);
    Repoint("lost.bin", 700);  // a free block: no chain starts there
    EXPECT_EQ(Read_A_File_From_Flash(nullptr, "lost.bin"), 0);
    EXPECT_TRUE(fs::exists(host_.root() / "lost.bin"));
    EXPECT_TRUE(Copied("lost.bin").empty());
}

}  // namespace
}  // namespace velk::test
