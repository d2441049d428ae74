// Damaged or hostile player data: a clear error, no hang, nothing lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;

class DamagedTest : public CliTest {
  protected:
    // A 16 MB player: system block 0, root table block 1, allocation table block 2.
    void SetUp() override {
        CliTest::SetUp();
        LeavesDamage();
        MakePlayer("1x16");
        MakeFolder("S/D");
        WriteFile("S/a.mp3", "a");
        WriteFile("S/D/b.mp3", "b");
        ASSERT_EQ(Velk({"put", "S", "/"}).code, 0);
    }
    void Corrupt(const char* block, const char* byte) {
        ASSERT_EQ(RunProgram(CORRUPT_BLOCK_BIN, {image(), block, byte}).code, 0);
    }
};

TEST_F(DamagedTest, EveryDirectorySlotADirectoryWithNoWayBack) {
    Corrupt("1", "0xFF");  // 0xFF names, attribute 0xFF, start block 0xFFFF
    for (const char* command : {"ls", "tree"}) {
        const Result r = Velk({command, command == std::string("ls") ? "-R" : "/"});
        EXPECT_EQ(r.code, 1) << command;
        EXPECT_THAT(r.err, HasSubstr("no valid '..' entry (a damaged player)")) << command;
    }
    EXPECT_EQ(Velk({"ls", "-l"}).code, 0);
}

TEST_F(DamagedTest, ReplacementRefusedWhenTheAllocationTableHasNoRoom) {
    Corrupt("2", "0xFF");  // every allocation slot looks taken, none is the old file's
    WriteFile("S/a.mp3", "new");
    const Result r = Velk({"-y", "put", "S/a.mp3", "/S"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("/S/a.mp3 not replaced: the allocation table has no slot"));
    EXPECT_EQ(Velk({"ls", "/S"}).out, "a.mp3\nD\n");
}

// A journal whose head is cut short is no cut of velk's (it is created whole and
// renamed into place): nothing of it is applied, and it is moved aside.
TEST_F(DamagedTest, ADamagedJournalIsNotAppliedAndIsKeptAside) {
    const std::string before = Velk({"ls", "-R"}).out;
    WriteFile("player.img.journal", std::string("velk-undo-2\n") + "\x01");
    const Result r = Velk({"ls", "/S"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("the undo journal '"));
    EXPECT_THAT(r.err, HasSubstr("is damaged; nothing was rolled back; run velk fsck"));
    EXPECT_FALSE(std::filesystem::exists(Path("player.img.journal")));
    EXPECT_EQ(ReadFile("player.img.journal.damaged"), std::string("velk-undo-2\n") + "\x01");
    EXPECT_EQ(Velk({"ls", "-R"}).out, before);
}

// The journal exists from the moment the player is opened; put never stores it.
TEST_F(DamagedTest, PutNeverCopiesItsOwnJournal) {
    const Result r = Velk({"put", Path("player.img.journal"), "/"});
    EXPECT_THAT(r.err, HasSubstr("player.img.journal (the undo journal of this command)"));
    EXPECT_EQ(Velk({"ls", "/"}).out, "S\n");
    EXPECT_FALSE(std::filesystem::exists(Path("player.img.journal")));
}

TEST_F(DamagedTest, LostSystemBlockReadsAsUnformatted) {
    Corrupt("0", "0x37");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"ls"}, {"df"}, {"get", "/S", "."}, {"rm", "/S"}}) {
        const Result r = Velk(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_THAT(r.err, HasSubstr("the player is not formatted")) << args[0];
    }
    EXPECT_EQ(Velk({"info"}).code, 0);
    EXPECT_THAT(Velk({"dump", "system"}).out, HasSubstr("(not valid)"));
}

// A free block holding data is found by the quick check as by the whole one, which reads
// every free block whole; the quick one reads two pages of each.
TEST_F(DamagedTest, QuickCheckFindsAFreeBlockHoldingDataFromFewerReads) {
    Corrupt("700", "0x37");
    const Result whole = Velk({"--meter", "fsck", "--json"});
    const Result quick = Velk({"--meter", "fsck", "--quick", "--json"});
    EXPECT_EQ(whole.code, 1) << whole.err;
    EXPECT_EQ(quick.code, 1) << quick.err;
    EXPECT_THAT(quick.out, HasSubstr("free-not-erased"));
    EXPECT_EQ(quick.out, whole.out);
    EXPECT_LT(JsonNumber(quick.err, "bytes_in") * 4, JsonNumber(whole.err, "bytes_in"));
    ASSERT_EQ(Velk({"fsck", "--quick", "--repair"}).code, 1);
    EXPECT_EQ(Velk({"fsck"}).code, 0);
}

}  // namespace
}  // namespace velk::cli_test
