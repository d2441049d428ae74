// put, rm, mkdir and mv run as one batch: the tables are written once per checkpoint,
// and Ctrl-C keeps the files already stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kFiles = 40;

class BatchTest : public CliTest {
  protected:
    void WriteFolder() {
        MakeFolder("many");
        for (int i = 0; i < kFiles; ++i) {
            WriteFile("many/f" + std::to_string(i) + ".mp3",
                      Pattern(static_cast<std::size_t>(1000 + 700 * i), static_cast<unsigned>(i)));
        }
    }
    static RunOptions Checkpoints(const std::string& seconds) {
        RunOptions options;
        options.env["VELK_CHECKPOINT_SECONDS"] = seconds;
        return options;
    }
    long long EraseMax() { return JsonNumber(Velk({"sim", "stats", "--json"}).out, "erase_max"); }
};

// The format erases every block once; each checkpoint stores the tables once more. Data
// blocks are programmed into erased blocks, never erased by the put.
TEST_F(BatchTest, TablesAreErasedOncePerCheckpoint) {
    struct Case {
        const char* seconds;
        long long erase_max;  // after the format and the put
    };
    // clang-format off
    const Case cases[] = {
        {"1000000", 1 + 1},       // one commit, at the end
        {"0", 1 + kFiles},        // a checkpoint after every file
    };
    // clang-format on
    WriteFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        std::filesystem::remove(image());
        MakePlayer("1x64");
        ASSERT_EQ(EraseMax(), 1);
        const Result put = Velk({"-q", "put", "many", "/"}, Checkpoints(c.seconds));
        ASSERT_EQ(put.code, 0) << put.err;
        EXPECT_EQ(EraseMax(), c.erase_max);
        EXPECT_EQ(JsonNumber(Velk({"sim", "stats", "--json"}).out, "program_twice"), 0);
        const Result ls = Velk({"ls", "/many"});
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_THAT(ls.out, HasSubstr("f" + std::to_string(i) + ".mp3\n"));
        }
        EXPECT_EQ(Velk({"fsck"}).code, 0);
    }
}

// The second put into the same directory, and the rm of everything, each commit once
// more at most.
TEST_F(BatchTest, ReplacingAndRemovingKeepToOneCommit) {
    MakePlayer("1x64");
    WriteFolder();
    const RunOptions one = Checkpoints("1000000");
    ASSERT_EQ(Velk({"-q", "put", "many", "/"}, one).code, 0);
    ASSERT_EQ(Velk({"-q", "-y", "put", "many", "/"}, one).code, 0);
    ASSERT_EQ(Velk({"mkdir", "-p", "/x/y"}, one).code, 0);
    ASSERT_EQ(Velk({"mv", "/x", "z"}, one).code, 0);
    const Result rm = Velk({"--meter", "rm", "-r", "/many", "/z"}, one);
    ASSERT_EQ(rm.code, 0) << rm.err;
    // A replaced file's blocks are erased once when freed; a table once per commit.
    EXPECT_EQ(JsonNumber(rm.err, "erase_max_block"), 1);
    EXPECT_EQ(Velk({"ls", "/"}).out, "");
    EXPECT_EQ(Velk({"fsck"}).code, 0);
    EXPECT_EQ(JsonNumber(Velk({"sim", "stats", "--json"}).out, "program_twice"), 0);
}

// Ctrl-C during the third file: the two before it are committed, the partial one is
// released, and nothing else changed.
TEST_F(BatchTest, CtrlCCommitsTheFilesAlreadyStored) {
    MakePlayer("1x128");
    MakeFolder("in");
    WriteFile("in/a.mp3", Pattern(3000, 1));
    WriteFile("in/b.mp3", Pattern(4000, 2));
    WriteFile("in/c.mp3", std::string(64 << 20, 'C'));
    RunOptions options;
    options.cwd = dir();
    // The progress line names the file it is copying: the signal comes during the third.
    const Result r = RunVelkSignalledOnTerminal({"--image", image(), "put", "in", "/"}, options,
                                                "/in/c.mp3", SIGINT);
    EXPECT_EQ(r.code, 130) << r.err;
    const Result ls = Velk({"ls", "/in"});
    EXPECT_EQ(ls.out, "a.mp3\nb.mp3\n");
    MakeFolder("back");
    ASSERT_EQ(Velk({"get", "/in", "back"}).code, 0);
    EXPECT_EQ(ReadFile("back/in/a.mp3"), Pattern(3000, 1));
    EXPECT_EQ(ReadFile("back/in/b.mp3"), Pattern(4000, 2));
    EXPECT_THAT(Velk({"fsck"}).out, Not(HasSubstr("free block")));
    EXPECT_EQ(JsonNumber(Velk({"sim", "stats", "--json"}).out, "program_twice"), 0);
}

// A format cut short (its note still beside the image) is finished by the next command,
// not rolled back; a format that ends removes its note.
TEST_F(BatchTest, AFormatCutShortIsFinishedByTheNextCommand) {
    MakePlayer("1x64");
    WriteFile("a.mp3", Pattern(3000, 1));
    ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
    ASSERT_EQ(Velk({"format", "-y"}).code, 0);
    EXPECT_FALSE(std::filesystem::exists(image() + ".format"));
    ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);

    WriteFile("player.img.format", "velk format\n");
    const Result r = Velk({"ls", "/"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("an earlier format was cut short; finishing it"));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(image() + ".format"));
}

// A link planted at the note's name neither formats the player nor is written through.
TEST_F(BatchTest, ALinkAtTheFormatNoteIsNeverFollowed) {
    MakePlayer("1x64");
    WriteFile("a.mp3", Pattern(3000, 1));
    ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
    WriteFile("victim.txt", "keep me\n");
    std::filesystem::create_symlink(Path("victim.txt"), image() + ".format");

    Result r = Velk({"ls", "/"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "a.mp3\n") << "nothing was formatted";

    r = Velk({"format", "-y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("cannot keep the note of the format"));
    EXPECT_EQ(ReadFile("victim.txt"), "keep me\n");
    EXPECT_EQ(Velk({"ls", "/"}).out, "a.mp3\n");
}

}  // namespace
}  // namespace velk::cli_test
