// A replacement by put -y or sync where the player has room for both files: the new file
// is copied beside the old one and takes its place once whole, inside the command's one
// commit. The entry order is the library's own replacement's (the replaced file ends its
// directory), and nothing of the interim name is ever seen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;

class ReplaceAsideTest : public CliTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        options_.env["VELK_CHECKPOINT_SECONDS"] = "1000000";
        MakePlayer("1x128");
        MakeFolder("music");
        WriteFile("music/a.mp3", Pattern(5000, 1));
        WriteFile("music/b.mp3", Pattern(20 << 20, 2));
        WriteFile("music/c.mp3", Pattern(7000, 3));
        ASSERT_EQ(Velk({"-q", "sync", "music", "/M"}, options_).code, 0);
    }
    // About 15 MiB left: a 30 MiB b.mp3 fits only in the old one's place.
    void FillAllButRoomForOne() {
        WriteFile("filler1.bin", std::string(46 << 20, 'F'));
        WriteFile("filler2.bin", std::string(46 << 20, 'G'));
        ASSERT_EQ(Velk({"-q", "put", "filler1.bin", "filler2.bin", "/"}, options_).code, 0);
    }
    Result Run(std::vector<std::string> args) { return Velk(std::move(args), options_); }

    RunOptions options_;
};

TEST_P(ReplaceAsideTest, TheReplacedFilesEndTheirDirectoryAsTheLibraryLeavesThem) {
    const bool full = GetParam();
    if (full) FillAllButRoomForOne();
    WriteFile("music/a.mp3", Pattern(6000, 4));
    WriteFile("music/b.mp3", Pattern(30 << 20, 5));
    const Result put = Run({"--meter", "-y", "put", "music/a.mp3", "music/b.mp3", "/M"});
    ASSERT_EQ(put.code, 0) << put.err;
    EXPECT_EQ(Run({"ls", "/M"}).out, "c.mp3\na.mp3\nb.mp3\n");
    if (!full) {
        // One commit for the command: no table block is erased twice.
        EXPECT_EQ(JsonNumber(put.err, "erase_max_block"), 1) << put.err;
    }
    MakeFolder("back");
    ASSERT_EQ(Run({"get", "/M", "back"}).code, 0);
    EXPECT_EQ(ReadFile("back/M/a.mp3"), Pattern(6000, 4));
    EXPECT_EQ(ReadFile("back/M/b.mp3"), Pattern(30 << 20, 5));
    EXPECT_EQ(ReadFile("back/M/c.mp3"), Pattern(7000, 3));
    EXPECT_EQ(JsonNumber(Run({"sim", "stats", "--json"}).out, "program_twice"), 0);
}

INSTANTIATE_TEST_SUITE_P(RoomForBothOrNot, ReplaceAsideTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "OnAFullPlayer" : "WithRoom"; });

// Each changed file replaced where it stands in the batch, its date the host's: a second
// sync finds nothing to do and writes nothing.
TEST_F(ReplaceAsideTest, ASyncReplacesInOneCommitAndTheNextSyncWritesNothing) {
    WriteFile("music/a.mp3", Pattern(6000, 4));
    WriteFile("music/b.mp3", Pattern(21 << 20, 5));
    WriteFile("music/c.mp3", Pattern(8000, 6));
    const Result first = Run({"--meter", "sync", "music", "/M"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("copied 0, replaced 3, deleted 0, unchanged 0"));
    EXPECT_EQ(JsonNumber(first.err, "erase_max_block"), 1) << first.err;
    // Each replaced file went to the end in turn, which brings them back to the first order.
    EXPECT_EQ(Run({"ls", "/M"}).out, "a.mp3\nb.mp3\nc.mp3\n");

    const Result second = Run({"--meter", "sync", "music", "/M"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("copied 0, replaced 0, deleted 0, unchanged 3"));
    EXPECT_EQ(JsonNumber(second.err, "page_programs"), 0) << second.err;
    EXPECT_EQ(JsonNumber(second.err, "erases"), 0) << second.err;
}

// A player file that happens to bear the name the new copy would stand under for a moment
// is neither taken for it nor touched.
TEST_F(ReplaceAsideTest, AFileOfTheInterimNameIsLeftAlone) {
    WriteFile("music/~velk-0.MP3", Pattern(3000, 7));
    ASSERT_EQ(Run({"-q", "put", "music/~velk-0.MP3", "/M"}).code, 0);
    WriteFile("music/c.mp3", Pattern(9000, 8));
    const Result put = Run({"-y", "put", "music/c.mp3", "/M"});
    ASSERT_EQ(put.code, 0) << put.err;
    EXPECT_EQ(Run({"ls", "/M"}).out, "a.mp3\nb.mp3\n~velk-0.MP3\nc.mp3\n");
    MakeFolder("back");
    ASSERT_EQ(Run({"get", "/M/~velk-0.MP3", "/M/c.mp3", "back"}).code, 0);
    EXPECT_EQ(ReadFile("back/~velk-0.MP3"), Pattern(3000, 7));
    EXPECT_EQ(ReadFile("back/c.mp3"), Pattern(9000, 8));
}

}  // namespace
}  // namespace velk::cli_test
