// velk sync: a player directory made to hold what a host folder holds, copying only what
// changed, in one commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;

// Syncs a small host folder with fixed dates into /M on a fresh player, changes one side, syncs
// again and compares the counts, listings and file contents. Sync runs with --meter, whose figures
// are read from stderr, so the summary on stdout can be compared whole. The dates decide what a
// later sync sees as changed, so files are written through Write, which sets the date after the
// content. Tests claiming that nothing was written also compare the simulator's statistics from
// before and after.
constexpr long kWhen = 1614834368;  // 2021-03-04 05:06:08 UTC

class SyncTest : public CliTest {
  protected:
    // Five files result, three of them in Album; the summaries count files and leave folders out.
    // /M is not created here, so a test's first sync has to make it unless the test does so
    // itself.
    void SetUp() override {
        CliTest::SetUp();
        MakePlayer();
        MakeFolder("music");
        MakeFolder("music/Album");
        for (const char* n : {"10.mp3", "2.mp3", "1.mp3"})
            Write(std::string("music/Album/") + n, 3000);
        Write("music/voice.pcm", 1000);  // packed on the player: its stored size differs
        Write("music/top.txt", 40000);
    }
    // Every call sets the same date, so rewriting a file at an unchanged size stays invisible to
    // sync until Touch gives it another date.
    void Write(const std::string& relative, std::size_t size, unsigned seed = 1) {
        WriteFile(relative, Pattern(size, seed));
        // Must follow the write, which would otherwise set the modification time to now.
        Touch(relative, kWhen + 1);  // an odd second: the player keeps the even one below
    }
    void Touch(const std::string& relative, long when) const {
        const utimbuf times{when, when};
        ASSERT_EQ(utime(Path(relative).c_str(), &times), 0);
    }
    // The extra options go between the command and its two operands, music and /M.
    Result Sync(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--meter", "sync"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("music");
        args.push_back("/M");
        return Velk(args);
    }
    std::string SimStats() { return Velk({"sim", "stats", image()}).out; }
};

TEST_F(SyncTest, ASecondSyncOfAnUnchangedFolderWritesAndErasesNothing) {
    // A sixth file that must not be counted: the summary below still says 5, and stderr mentions
    // what was skipped.
    WriteFile("music/.hidden", "as put: not copied");
    const Result first = Sync();
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "copied 5, replaced 0, deleted 0, unchanged 0, failed 0\n");
    EXPECT_EQ(JsonNumber(first.err, "erase_max_block"), 1) << "one commit: no table erased twice";
    EXPECT_EQ(Velk({"ls", "/M/Album"}).out, "1.mp3\n2.mp3\n10.mp3\n");
    EXPECT_THAT(first.err, HasSubstr("skipped"));
    EXPECT_EQ(Velk({"ls", "/M"}).out, "Album\ntop.txt\nvoice.pcm\n");

    const std::string stats = SimStats();
    const Result second = Sync();
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, "copied 0, replaced 0, deleted 0, unchanged 5, failed 0\n");
    for (const char* key : {"payload_bytes", "page_programs", "erases", "tables_changed"}) {
        EXPECT_EQ(JsonNumber(second.err, key), 0) << key;
    }
    // The meter reports on the one command, while these are the image's own statistics; unchanged
    // text confirms its zeros independently.
    EXPECT_EQ(SimStats(), stats);
}

TEST_F(SyncTest, ReplacesWhatChangedAndDeletesOnlyWhenAsked) {
    ASSERT_EQ(Sync().code, 0);
    Write("music/Album/2.mp3", 3000, 9);     // same size, new bytes, same date: not seen
    Touch("music/Album/2.mp3", kWhen + 60);  // a new date is
    Write("music/Album/1.mp3", 3001);        // a new size is
    Write("music/Album/3.mp3", 10);
    std::filesystem::remove(Path("music/top.txt"));

    const Result kept = Sync();
    ASSERT_EQ(kept.code, 0) << kept.err;
    // 3.mp3 is new, 1.mp3 and 2.mp3 are replaced, and 10.mp3 and voice.pcm are unchanged. top.txt,
    // now only on the player, is kept and enters none of the counts.
    EXPECT_EQ(kept.out, "copied 1, replaced 2, deleted 0, unchanged 2, failed 0\n");
    EXPECT_EQ(Velk({"ls", "/M"}).out, "Album\ntop.txt\nvoice.pcm\n");

    const std::string before = Velk({"tree", "/M"}).out;
    const std::string stats = SimStats();
    // A dry run reports the deletion it would make, but the tree and the statistics taken just
    // before must come out the same afterwards.
    const Result dry = Sync({"--delete", "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_EQ(dry.out,
              "delete /M/top.txt\nwould have copied 0, replaced 0, deleted 1, "
              "unchanged 5, failed 0\n");
    EXPECT_EQ(Velk({"tree", "/M"}).out, before);
    EXPECT_EQ(SimStats(), stats);

    const Result deleted = Sync({"--delete"});
    ASSERT_EQ(deleted.code, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "copied 0, replaced 0, deleted 1, unchanged 5, failed 0\n");
    EXPECT_EQ(Velk({"ls", "/M"}).out, "Album\nvoice.pcm\n");
    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/M/Album", "out"}).code, 0);
    // Reading the files back matters most for 2.mp3: its size never changed, so only its bytes
    // show that the new version was stored.
    for (const char* n : {"1.mp3", "2.mp3", "3.mp3", "10.mp3"}) {
        EXPECT_EQ(ReadFile(std::string("out/Album/") + n),
                  ReadFile(std::string("music/Album/") + n))
            << n;
    }
}

TEST_F(SyncTest, AClashFailsAloneAndLosesNothing) {
    ASSERT_EQ(Velk({"mkdir", "/M"}).code, 0);
    WriteFile("Album", "a file where the host has a folder");
    ASSERT_EQ(Velk({"put", "Album", "/M"}).code, 0);
    const Result r = Sync({"--delete"});
    // Code 2 means that part of the work failed while the rest was done, unlike the 1 given when a
    // sync cannot start.
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("/M/Album cannot meet"));
    // The clash counts as one failure for the whole Album folder, whose three files are not
    // counted. top.txt and voice.pcm are still copied, and even --delete leaves the player's Album
    // file in place.
    EXPECT_EQ(r.out, "copied 2, replaced 0, deleted 0, unchanged 0, failed 1\n");
    EXPECT_EQ(Velk({"ls", "/M"}).out, "Album\ntop.txt\nvoice.pcm\n");
    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/M/Album", "out"}).code, 0);
    EXPECT_EQ(ReadFile("out/Album"), "a file where the host has a folder");
}

TEST_F(SyncTest, WhereThePlayerDirectoryIsNot) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    ASSERT_EQ(Velk({"mkdir", "/D"}).code, 0);
    WriteFile("f", "f");
    ASSERT_EQ(Velk({"put", "f", "/"}).code, 0);
    // A missing last folder is created, but a missing parent, a file in the folder's place and an
    // absent host folder each give 1. An unknown --by key is a usage error and gives 64.
    const std::vector<Case> cases{
        {{"sync", "music", "/D/New"}, 0, ""},  // made, then filled
        {{"sync", "music", "/f"}, 1, "/f is a file on the player"},
        {{"sync", "music", "/None/New"}, 1, "/None"},
        {{"sync", "nowhere", "/D"}, 1, "no such host folder"},
        {{"sync", "music", "/D", "--by", "colour"}, 64, "--by"},
    };
    for (const Case& c : cases) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(Velk({"ls", "/D/New"}).out, "Album\ntop.txt\nvoice.pcm\n");
    // The failed rows left nothing behind: no /None was made, and f is still there.
    EXPECT_EQ(Velk({"ls", "/"}).out, "D\nf\n");
}

// --by orders the entries a sync stores as sort would order them.
TEST_F(SyncTest, ByStoresNewEntriesInTheKeysOrder) {
    MakeFolder("mixed/c");
    Write("mixed/b10.mp3", 300);
    Write("mixed/B2.mp3", 100);
    Write("mixed/a.mp3", 200);
    // These dates replace the one that Write gave to all three files. Steps of 200 seconds are far
    // wider than the player's two-second resolution.
    Touch("mixed/a.mp3", kWhen);
    Touch("mixed/b10.mp3", kWhen + 200);
    Touch("mixed/B2.mp3", kWhen + 400);
    Touch("mixed/c", kWhen + 600);
    // Plain name order puts the capital B ahead of a, while natural order ignores case and reads 2
    // before 10. By size, folder c comes ahead of the 100-byte B2.mp3, unless --files-first moves
    // it to the end.
    const struct {
        std::vector<std::string> order;
        const char* listing;
    } cases[] = {
        {{"--by", "natural"}, "a.mp3\nB2.mp3\nb10.mp3\nc\n"},
        {{"--by", "name"}, "B2.mp3\na.mp3\nb10.mp3\nc\n"},
        {{"--by", "time"}, "a.mp3\nb10.mp3\nB2.mp3\nc\n"},
        {{"--by", "size"}, "c\nB2.mp3\na.mp3\nb10.mp3\n"},
        // No tags: natural order.
        {{"--by", "track"}, "a.mp3\nB2.mp3\nb10.mp3\nc\n"},
        {{"--by", "size", "--files-first"}, "B2.mp3\na.mp3\nb10.mp3\nc\n"},
        {{"--by", "time", "--dirs-first"}, "c\na.mp3\nb10.mp3\nB2.mp3\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case syncs into a new directory, /to0, /to1 and so on, so all entries are new and
        // the listing shows the order in which they were stored.
        const std::string to = "/to" + std::to_string(n++);
        std::vector<std::string> args{"sync"};
        args.insert(args.end(), c.order.begin(), c.order.end());
        args.insert(args.end(), {"mixed", to});
        const Result r = Velk(args);
        ASSERT_EQ(r.code, 0) << testing::PrintToString(c.order) << r.err;
        EXPECT_EQ(Velk({"ls", to}).out, c.listing) << testing::PrintToString(c.order);
    }
}

}  // namespace
}  // namespace velk::cli_test
