// Damaged or hostile player data: a clear error, no hang, nothing lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
    // Bytes of one block: patch_block's "set OFFSET BYTE..." or "copy FROM TO COUNT".
    void Patch(int block, std::vector<std::string> how) {
        how.insert(how.begin(), {image(), std::to_string(block)});
        ASSERT_EQ(RunProgram(PATCH_BLOCK_BIN, how).code, 0);
    }
    // The start block of the entry name in the listing of dir.
    long long StartBlock(const std::string& dir, const std::string& name) {
        const std::string json = Velk({"ls", "-l", "--json", dir}).out;
        const auto at = json.find("\"name\":\"" + name + "\"");
        return at == std::string::npos ? -1 : JsonNumber(json.substr(at), "start_block");
    }
    static constexpr int kRootTable = 1;
    static std::string SlotField(int slot, int offset) {
        return std::to_string(slot * 128 + offset);
    }
    static constexpr int kStart = 122;  // a slot's start block, little-endian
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

// Two entries of one name: deleting the first would leave the name taken by the other, so
// neither the new file's place nor either old file is touched.
TEST_F(DamagedTest, ReplacementRefusedWhenTwoEntriesBearTheName) {
    WriteFile("x.mp3", Pattern(3000, 1));
    WriteFile("y.mp3", Pattern(4000, 2));
    ASSERT_EQ(Velk({"put", "x.mp3", "y.mp3", "/"}).code, 0);
    Patch(kRootTable, {"set", SlotField(2, 0), "0x78"});  // y.mp3 -> x.mp3
    const std::string before = Velk({"ls", "-l", "/"}).out;
    ASSERT_NE(before.find("x.mp3"), before.rfind("x.mp3")) << before;
    WriteFile("x.mp3", Pattern(5000, 3));
    const Result r = Velk({"-y", "put", "x.mp3", "/"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("/x.mp3 not replaced: two entries of the directory bear that "
                                 "name (a damaged player; velk fsck --repair renames one)"));
    EXPECT_EQ(Velk({"ls", "-l", "/"}).out, before);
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

// The journal exists from the moment the player is opened; put never stores it, also
// after checkpoints have started it afresh as another file.
TEST_F(DamagedTest, PutNeverCopiesItsOwnJournal) {
    for (const char* checkpoint_seconds : {"1000000", "0"}) {
        SCOPED_TRACE(checkpoint_seconds);
        RunOptions options;
        options.env["VELK_CHECKPOINT_SECONDS"] = checkpoint_seconds;
        const Result r = Velk(
            {"put", "-y", Path("S/a.mp3"), Path("S/D"), Path("player.img.journal"), "/"}, options);
        EXPECT_THAT(r.err, HasSubstr("player.img.journal (the undo journal of this command)"));
        const std::string listed = Velk({"ls", "/"}).out;
        EXPECT_THAT(listed, HasSubstr("a.mp3"));
        EXPECT_THAT(listed, Not(HasSubstr("journal")));
        EXPECT_FALSE(std::filesystem::exists(Path("player.img.journal")));
    }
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

// An entry whose chain is gone has no bytes to give: get says so and makes no empty
// host file; the listing still shows the size recorded.
TEST_F(DamagedTest, AnEntryWhoseChainIsGoneIsNotCopiedAsAnEmptyFile) {
    WriteFile("x.mp3", Pattern(12345, 5));
    ASSERT_EQ(Velk({"put", "x.mp3", "/"}).code, 0);
    Patch(kRootTable, {"set", SlotField(1, kStart), "0xBC", "0x02"});  // block 700: free
    MakeFolder("out");
    const Result one = Velk({"get", "/x.mp3", "out"});
    EXPECT_EQ(one.code, 1);
    EXPECT_THAT(one.err, HasSubstr("/x.mp3: the allocation table holds no chain for its 12345 "
                                   "bytes (a damaged player; run velk fsck)"));
    EXPECT_FALSE(std::filesystem::exists(Path("out/x.mp3")));
    EXPECT_THAT(Velk({"ls", "-l", "/"}).out, HasSubstr("12345"));
    const Result all = Velk({"get", "/", "out"});
    EXPECT_EQ(all.code, 2);
    EXPECT_EQ(ReadFile("out/S/a.mp3"), "a");
    EXPECT_FALSE(std::filesystem::exists(Path("out/x.mp3")));
}

// Two files of one name in a directory: the check names the second, and the repair keeps
// both, the second under a name of its own.
TEST_F(DamagedTest, TwoFilesOfOneNameAreReportedAndBothKept) {
    WriteFile("a1.mp3", "first");
    WriteFile("a2.mp3", "second");
    ASSERT_EQ(Velk({"put", "a1.mp3", "a2.mp3", "/"}).code, 0);
    Patch(kRootTable, {"set", SlotField(2, 1), "0x31"});  // a2.mp3 -> a1.mp3
    EXPECT_EQ(Velk({"ls", "/"}).out, "S\na1.mp3\na1.mp3\n");
    const Result check = Velk({"fsck"});
    EXPECT_EQ(check.code, 1);
    EXPECT_THAT(check.out, HasSubstr("another entry of this directory has the same name; "
                                     "renamed a1.mp3~1"));
    ASSERT_EQ(Velk({"fsck", "--repair"}).code, 1);
    EXPECT_EQ(Velk({"fsck"}).code, 0);
    EXPECT_EQ(Velk({"ls", "/"}).out, "S\na1.mp3\na1.mp3~1\n");
    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/a1.mp3", "/a1.mp3~1", "out"}).code, 0);
    EXPECT_EQ(ReadFile("out/a1.mp3"), "first");
    EXPECT_EQ(ReadFile("out/a1.mp3~1"), "second");
}

// Releasing a chain another entry uses would destroy that entry's file too.
TEST_F(DamagedTest, RemoveRefusesAChainAnotherEntryUses) {
    WriteFile("a1.mp3", Pattern(20000, 1));
    WriteFile("a2.mp3", Pattern(20000, 2));
    ASSERT_EQ(Velk({"put", "a1.mp3", "a2.mp3", "/"}).code, 0);
    Patch(kRootTable, {"copy", SlotField(1, kStart), SlotField(2, kStart), "2"});
    const long long start = StartBlock("/", "S");
    ASSERT_GT(start, 0);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases{
        {{"rm", "/a2.mp3"}, "/a2.mp3: its chain is also used by /a1.mp3"},
        {{"rm", "/a1.mp3"}, "/a1.mp3: its chain is also used by /a2.mp3"},
    };
    for (const Case& c : cases) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, 1) << c.args[1];
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args[1];
        EXPECT_THAT(r.err, HasSubstr("(a damaged player; run velk fsck); not deleted"));
    }
    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/a1.mp3", "out"}).code, 0);
    EXPECT_EQ(ReadFile("out/a1.mp3"), Pattern(20000, 1));
    // A tree holding an entry whose chain an entry outside it uses is refused whole:
    // /S/a.mp3 (slot 2 of /S, after '.' and '..') is made to name a1.mp3's chain.
    const long long shared = StartBlock("/", "a1.mp3");
    Patch(static_cast<int>(start), {"set", SlotField(2, kStart), std::to_string(shared & 0xFF),
                                    std::to_string(shared >> 8)});
    const Result tree = Velk({"rm", "-r", "/S"});
    EXPECT_EQ(tree.code, 1);
    EXPECT_THAT(tree.err, HasSubstr("/S: its chain is also used by /a1.mp3"));
    EXPECT_EQ(Velk({"ls", "/S"}).out, "a.mp3\nD\n");
}

// A directory without a true '..' entry is reported; get finds its way back from the
// root and goes on with the other directories.
TEST_F(DamagedTest, GetGoesOnPastADirectoryWithABadLinkEntry) {
    MakeFolder("B");
    WriteFile("B/b.mp3", "b");
    ASSERT_EQ(Velk({"put", "B", "/"}).code, 0);
    const long long s_block = StartBlock("/", "S");
    ASSERT_GT(s_block, 0);
    Patch(static_cast<int>(s_block), {"set", SlotField(1, kStart), "0xBC", "0x02"});
    MakeFolder("out");
    const Result r = Velk({"get", "/", "out"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("/S: the directory has no valid '..' entry (a damaged player); "
                                 "its entries are not copied"));
    EXPECT_EQ(ReadFile("out/B/b.mp3"), "b");
    EXPECT_FALSE(std::filesystem::exists(Path("out/S")));
}

}  // namespace
}  // namespace velk::cli_test
