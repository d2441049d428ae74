// Names whose first byte is 0xE5, the mark of a free slot (every UTF-8 character from
// U+5000 to U+5FFF begins with it): stored with 0x05 in its place, and found and given
// back whole by every operation that takes or gives a name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exports/player_fixture.h"
#include "media/media_state.h"
#include "tables/fdt.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// 坂本龍一, 宇多田ヒカル, 山下達郎, 周杰伦: each begins with 0xE5. The bare byte too.
const std::vector<std::string> kNames = {
    "\u5742\u672C\u9F8D\u4E00.mp3",
    "\u5B87\u591A\u7530\u30D2\u30AB\u30EB.pcm",
    "\u5C71\u4E0B\u9054\u90CE",
    "\u5468\u6770\u4F26 - live.txt",
    "\xE5",
    "\xE5\xE5.bin",
    "plain.mp3",
};

class EscapedNames : public PlayerTest {
  protected:
    static std::vector<std::string> Listed() {
        std::vector<velk_entry> entries(64);
        const int n = velk_list_entries(entries.data(), static_cast<int>(entries.size()));
        std::vector<std::string> names;
        for (int k = 0; k < n; ++k) names.emplace_back(entries[static_cast<std::size_t>(k)].name);
        return names;
    }
    // The first byte of each listed slot of the current table as flash holds it.
    static std::vector<int> StoredFirstBytes() {
        EXPECT_EQ(LoadFDT(Media().current_dir), Status::Ok);
        std::vector<int> bytes;
        for (int k = 0; FdtSlot(k)[fdt::kName] != 0; ++k) bytes.push_back(FdtSlot(k)[fdt::kName]);
        return bytes;
    }
    static std::vector<int> ExpectedFirstBytes(const std::vector<std::string>& names) {
        std::vector<int> bytes;
        for (const std::string& n : names) {
            const auto first = static_cast<unsigned char>(n.front());
            bytes.push_back(first == 0xE5 ? 0x05 : first);
        }
        return bytes;
    }
};

TEST_F(EscapedNames, FilesAreStoredEscapedAndComeBackUnderTheirOwnNames) {
    const auto bytes = Pattern(3 * 504, 3);
    for (const std::string& name : kNames) {
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, bytes).c_str()), 0) << name;
    }
    EXPECT_EQ(Listing(), kNames);
    EXPECT_EQ(Listed(), kNames);
    EXPECT_EQ(StoredFirstBytes(), ExpectedFirstBytes(kNames));

    for (const std::string& name : kNames) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Read_A_File_From_Flash(nullptr, name.c_str()), 0);
        EXPECT_EQ(Copied(name), bytes);
        velk_entry e{};
        ASSERT_EQ(velk_entry_info(name.c_str(), &e), 1);
        EXPECT_EQ(e.size, 3 * 504);
        std::vector<unsigned char> range(bytes.size());
        EXPECT_EQ(velk_read_range(name.c_str(), 0, range.data(), static_cast<int>(range.size())),
                  static_cast<int>(bytes.size()));
        EXPECT_EQ(range, bytes);
        EXPECT_GT(GetDirSize(name.c_str()), 0);
    }

    // The same name again meets its own entry: asked, not stored twice.
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(kNames[0], bytes).c_str()), 0);
    EXPECT_EQ(asked_.size(), 1u);
    EXPECT_EQ(Listing(), kNames);

    const std::string renamed = "\u5742\u672C - \u5C71\u4E0B.mp3";
    ASSERT_EQ(ReName_Flash(kNames[2].c_str(), renamed.c_str()), VELK_RENAMED);
    ASSERT_EQ(ReName_Flash(kNames[0].c_str(), kNames[2].c_str()), VELK_RENAMED);
    std::vector<std::string> now = kNames;
    now[0] = kNames[2];
    now[2] = renamed;
    EXPECT_EQ(Listing(), now);
    EXPECT_EQ(StoredFirstBytes(), ExpectedFirstBytes(now));
    EXPECT_EQ(ReName_Flash(kNames[1].c_str(), renamed.c_str()), VELK_NOT_RENAMED) << "taken";

    for (const std::string& name : now) {
        EXPECT_EQ(del_file_Flash(name.c_str()), VELK_DELETED) << name;
    }
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(check_Flash_fat_space(), initial_free_);
}

TEST_F(EscapedNames, DirectoriesAndTheWalksFindThem) {
    const auto bytes = Pattern(20000, 4);
    ASSERT_EQ(Make_Dir_Flash(kNames[0].c_str()), VELK_MKDIR_MADE);
    ASSERT_EQ(Change_Dir_Flash(kNames[0].c_str()), VELK_CHDIR_DONE);
    ASSERT_NE(velk_current_directory(), 0) << "entered";
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(kNames[2], bytes).c_str()), 0);
    ASSERT_EQ(Make_Dir_Flash(kNames[3].c_str()), VELK_MKDIR_MADE);
    EXPECT_EQ(Listing(), (std::vector<std::string>{".", "..", kNames[2], kNames[3]}));
    ASSERT_EQ(Change_Dir_Flash(".."), VELK_CHDIR_DONE);
    EXPECT_EQ(velk_current_directory(), 0);
    EXPECT_EQ(GetDirSize(kNames[0].c_str()), 20000);

    // A host tree in and out again.
    const std::string top = kNames[1].substr(0, kNames[1].size() - 4);
    Source(top + "/" + kNames[4] + "/" + kNames[0], bytes);
    Source(top + "/" + kNames[2], bytes);
    ASSERT_EQ(Copy_File_To_Flash(nullptr, host_.Path("in/" + top).c_str()), 0);
    EXPECT_EQ(GetDirSize(top.c_str()), 2 * 20000);
    fs::create_directory(host_.root() / "out");
    fs::current_path(host_.root() / "out");
    ASSERT_EQ(Copy_File_From_Flash(nullptr, top.c_str()), 0);
    // Its last entry is an empty folder, whose links alone give Skipped: not checked.
    Copy_File_From_Flash(nullptr, kNames[0].c_str());
    fs::current_path(host_.root());
    EXPECT_EQ(ReadHostFile(host_.root() / "out" / top / kNames[4] / kNames[0]), bytes);
    EXPECT_EQ(ReadHostFile(host_.root() / "out" / top / kNames[2]), bytes);
    EXPECT_EQ(ReadHostFile(host_.root() / "out" / kNames[0] / kNames[2]), bytes);
    EXPECT_TRUE(fs::is_directory(host_.root() / "out" / kNames[0] / kNames[3]));

    EXPECT_EQ(del_file_Flash(top.c_str()), VELK_DELETED);
    EXPECT_EQ(del_file_Flash(kNames[0].c_str()), VELK_DELETED);
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(check_Flash_fat_space(), initial_free_);
}

// 0x05 in a slot always stands for 0xE5, so a name that begins with 0x05 could not come
// back as itself: no operation stores it.
TEST_F(EscapedNames, AHostNameBeginningWithTheEscapeIsRefused) {
    const std::string escape = "\x05name.mp3";
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("a.mp3", Pattern(10)).c_str()), 0);
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source(escape, Pattern(10)).c_str()),
              VELK_TRANSFER_NOT_FOUND);
    EXPECT_EQ(Make_Dir_Flash(escape.c_str()), VELK_MKDIR_NOT_MADE);
    EXPECT_EQ(ReName_Flash("a.mp3", escape.c_str()), VELK_NOT_RENAMED);
    EXPECT_EQ(Listing(), std::vector<std::string>{"a.mp3"});
}

}  // namespace
}  // namespace velk::test
