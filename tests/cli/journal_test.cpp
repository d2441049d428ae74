// The undo journal from the command line: a journal is applied only to the player it
// names, one of another player is kept aside until the user decides, and a cancelled or
// killed replacement keeps the old file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class JournalTest : public CliTest {
  protected:
    // A player holding small.mp3, and a put of large.mp3 killed halfway through it: its
    // journal is left beside the image.
    void KilledPut(const std::string& image_name) {
        MakePlayer("1x128");
        WriteFile("small.mp3", Pattern(5000, 1));
        ASSERT_EQ(Velk({"put", "small.mp3", "/"}).code, 0);
        WriteFile("large.mp3", std::string(64 << 20, 'L'));
        RunOptions options;
        options.cwd = dir();
        const Result r = RunVelkSignalledOnTerminal(
            {"--image", image_name, "put", "large.mp3", "/"}, options, "MiB", SIGKILL);
        ASSERT_EQ(r.code, 128 + SIGKILL) << r.err;
        ASSERT_TRUE(Exists("player.img.journal"));
    }
    // The check after a kill and its rollback: clean, a kill inside the simulator's
    // store flush included (the store erases such a block when asked again).
    void ExpectClean() {
        const Result fsck = Velk({"fsck", "--json"});
        EXPECT_EQ(fsck.code, 0) << fsck.out;
    }
    // So much stored beside a 20 MiB file on a 1x128 player that a 64 MiB one fits only
    // in its place: the library's own replacement, after a checkpoint.
    void FillAllButRoomForOne() {
        WriteFile("filler.bin", std::string(50 << 20, 'F'));
        ASSERT_EQ(Velk({"-q", "mkdir", "/F"}).code, 0);
        ASSERT_EQ(Velk({"-q", "put", "filler.bin", "/F"}).code, 0);
    }
    // The same bytes under a new file: the host's identity of the image changes.
    void CopyImageInPlace() {
        std::filesystem::copy_file(image(), image() + ".copy");
        std::filesystem::rename(image() + ".copy", image());
    }
};

// Every name of the image finds the one journal: the cut made through a link is rolled
// back by the next command through the real name, before that command changes anything.
TEST_F(JournalTest, AJournalMadeThroughALinkIsFoundThroughTheRealName) {
    std::filesystem::create_symlink(image(), Path("link.img"));
    KilledPut(Path("link.img"));
    EXPECT_FALSE(Exists("link.img.journal"));
    const Result r = Velk({"ls", "/"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("it has been rolled back"));
    EXPECT_EQ(r.out, "small.mp3\n");
    EXPECT_FALSE(Exists("player.img.journal"));
    ExpectClean();
}

// A journal beside an image that is not the one it was made on is never applied: it is
// kept aside, the writes refuse to run, the reads go on, and velk journal decides.
TEST_F(JournalTest, AJournalOfAnotherPlayerIsKeptAsideUntilTheUserDecides) {
    KilledPut(image());
    CopyImageInPlace();
    const std::string listing = "small.mp3\n";

    Result r = Velk({"ls", "/"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("not on this player"));
    EXPECT_THAT(r.err, HasSubstr("nothing was rolled back"));
    EXPECT_FALSE(Exists("player.img.journal"));
    ASSERT_TRUE(Exists("player.img.journal.foreign"));

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;
    };
    const Case cases[] = {
        {{"put", "small.mp3", "/"}, 1, "nothing was changed: see velk journal show"},
        {{"mkdir", "/A"}, 1, "nothing was changed"},
        {{"rm", "/small.mp3"}, 1, "nothing was changed"},
        {{"ls", "/"}, 0, "commands that change the player refuse to run until you decide"},
        // Not rolled back, the killed put's blocks are still free and programmed.
        {{"fsck"}, 1, "velk journal show"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    EXPECT_EQ(Velk({"ls", "/"}).out, listing) << "nothing was written meanwhile";

    r = Velk({"journal", "show"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("player.img.journal.foreign"));
    EXPECT_THAT(r.out, HasSubstr("kept aside: it names another player"));
    EXPECT_THAT(r.out, HasSubstr("put large.mp3 /"));

    r = Velk({"journal", "apply"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("apply it anyway with: velk journal apply --force"));
    EXPECT_TRUE(Exists("player.img.journal.foreign"));

    // It was this player's after all (only its file was copied): --force rolls it back.
    r = Velk({"journal", "apply", "--force"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Exists("player.img.journal.foreign"));
    EXPECT_EQ(Velk({"ls", "/"}).out, listing);
    ExpectClean();
    EXPECT_EQ(Velk({"mkdir", "/B"}).code, 0);
}

TEST_F(JournalTest, DiscardLetsTheWritesRunAgain) {
    KilledPut(image());
    CopyImageInPlace();
    EXPECT_EQ(Velk({"ls", "/"}).code, 1);
    Result r = Velk({"journal", "discard"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("discarded"));
    EXPECT_FALSE(Exists("player.img.journal.foreign"));
    EXPECT_EQ(Velk({"fsck", "--repair"}).code, 1) << "the killed put's blocks are freed";
    EXPECT_EQ(Velk({"mkdir", "/A"}).code, 0);
    ExpectClean();
    EXPECT_EQ(Velk({"journal", "show"}).out,
              "no undo journal for the player image '" + image() + "'\n");
}

// A damaged journal is never applied, not even with --force.
TEST_F(JournalTest, ADamagedJournalIsNeverApplied) {
    MakePlayer("1x64");
    WriteFile("player.img.journal", std::string("velk-undo-3\n") + "\x01");
    EXPECT_EQ(Velk({"ls", "/"}).code, 1);
    ASSERT_TRUE(Exists("player.img.journal.damaged"));
    const Result r = Velk({"journal", "apply", "--force"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("a damaged journal is never applied"));
    EXPECT_THAT(Velk({"mkdir", "/A"}).err, HasSubstr("nothing was changed"));
    EXPECT_EQ(Velk({"journal", "discard"}).code, 0);
    EXPECT_EQ(Velk({"mkdir", "/A"}).code, 0);
}

// put -y over an existing file ended by a signal keeps the old file. With room for both,
// the new file is copied beside the old one: a cancel leaves the old one untouched, and a
// kill rolls back to the last checkpoint, here the command's start (small.mp3 goes with
// it). On a full player a checkpoint goes just before the replacement: a cancel rolls back
// to it, a kill leaves the journal for the next command, and both keep small.mp3.
struct ReplaceCancel {
    int signal;
    bool full;
};

void PrintTo(const ReplaceCancel& c, std::ostream* out) {
    *out << c.signal << (c.full ? " on a full player" : "");
}

class ReplaceCancelTest : public JournalTest,
                          public ::testing::WithParamInterface<ReplaceCancel> {};

TEST_P(ReplaceCancelTest, TheOldFileSurvives) {
    const ReplaceCancel& c = GetParam();
    MakePlayer("1x128");
    const std::string old = Pattern(20 << 20, 3);
    WriteFile("large.mp3", old);
    ASSERT_EQ(Velk({"-q", "put", "large.mp3", "/"}).code, 0);
    if (c.full) FillAllButRoomForOne();
    WriteFile("small.mp3", Pattern(3000, 4));
    MakeFolder("in");
    WriteFile("in/large.mp3", std::string(64 << 20, 'N'));
    RunOptions options;
    options.cwd = dir();
    const Result r = RunVelkSignalledOnTerminal(
        {"--image", image(), "-y", "put", "small.mp3", "in/large.mp3", "/"}, options,
        "/large.mp3  ", c.signal);
    std::string listing = c.full ? "large.mp3\nF\nsmall.mp3\n" : "large.mp3\nsmall.mp3\n";
    if (c.signal == SIGKILL) {
        EXPECT_EQ(r.code, 128 + SIGKILL);
        if (!c.full) listing = "large.mp3\n";
    } else {
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("removed")));
        EXPECT_THAT(r.err, HasSubstr(c.full ? "kept the old /large.mp3 (the replacement was "
                                              "rolled back)"
                                            : "kept the old /large.mp3 (not replaced)"));
        EXPECT_FALSE(Exists("player.img.journal")) << "the rollback is done at once";
    }
    const Result ls = Velk({"ls", "/"});
    EXPECT_EQ(ls.code, 0) << ls.err;
    EXPECT_EQ(ls.out, listing);
    MakeFolder("back");
    ASSERT_EQ(Velk({"get", "/large.mp3", "back"}).code, 0);
    EXPECT_EQ(ReadFile("back/large.mp3"), old);
    ExpectClean();
    EXPECT_EQ(JsonNumber(Velk({"sim", "stats", "--json"}).out, "program_twice"), 0);
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "SIGKILL";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ReplaceCancelTest,
    ::testing::Values(ReplaceCancel{SIGINT, false}, ReplaceCancel{SIGTERM, false},
                      ReplaceCancel{SIGHUP, false}, ReplaceCancel{SIGKILL, false},
                      ReplaceCancel{SIGINT, true}, ReplaceCancel{SIGTERM, true},
                      ReplaceCancel{SIGHUP, true}, ReplaceCancel{SIGKILL, true}),
    [](const auto& p) {
        return SignalName(p.param.signal) + (p.param.full ? "OnAFullPlayer" : "");
    });

// A replacement by put or sync that is cancelled, killed, or fails once the library has
// deleted the old file (the host file grows in the middle of its copy) keeps the old
// file; after a failure the command goes on with the next file.
struct Replacement {
    const char* name;
    const char* command;  // "put" or "sync"
    int signal;           // 0: the host file grows instead
    bool full = false;    // no room for both files: the library's replacement
};

void PrintTo(const Replacement& c, std::ostream* out) {
    *out << c.name;
}

class ReplacementTest : public JournalTest, public ::testing::WithParamInterface<Replacement> {};

TEST_P(ReplacementTest, KeepsTheOldFile) {
    const Replacement& c = GetParam();
    MakePlayer("1x128");
    MakeFolder("music");
    const std::string old = Pattern(20 << 20, 3);
    WriteFile("music/large.mp3", old);
    ASSERT_EQ(Velk({"-q", "sync", "music", "/M"}).code, 0);
    if (c.full) FillAllButRoomForOne();
    WriteFile("music/large.mp3", std::string(64 << 20, 'N'));
    WriteFile("music/small.mp3", Pattern(3000, 4));
    const std::vector<std::string> args =
        std::string(c.command) == "put"
            ? std::vector<std::string>{"--image",         image(),           "-y", "put",
                                       "music/large.mp3", "music/small.mp3", "/M"}
            : std::vector<std::string>{"--image", image(), "sync", "music", "/M"};
    RunOptions options;
    options.cwd = dir();
    const std::string grown = Path("music/large.mp3");
    const Result r = RunVelkActingOnTerminal(args, options, "/M/large.mp3  ", [&](int pid) {
        if (c.signal != 0) {
            kill(pid, c.signal);
        } else {
            std::filesystem::resize_file(grown, (64 << 20) + 1000);
        }
    });
    EXPECT_THAT(r.err, Not(HasSubstr("removed")));
    EXPECT_THAT(r.err, Not(HasSubstr("never acted on")));
    std::string listing = "large.mp3\n";
    if (c.signal == SIGKILL) {
        EXPECT_EQ(r.code, 128 + SIGKILL);
    } else if (c.signal != 0) {
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.full ? "kept the old /M/large.mp3 (the replacement was "
                                              "rolled back)"
                                            : "kept the old /M/large.mp3 (not replaced)"));
    } else {
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr("music/large.mp3 changed size while it was copied (67108864 "
                                     "bytes, now 67109864); nothing of it was stored; the old "
                                     "/M/large.mp3 is kept (" +
                                     std::string(c.full ? "the replacement was rolled back"
                                                        : "not replaced") +
                                     ")"));
        listing += "small.mp3\n";  // the next file went on under a new journal
    }
    if (c.signal != SIGKILL) {
        EXPECT_FALSE(Exists("player.img.journal"));
    }
    const Result ls = Velk({"ls", "/M"});
    EXPECT_EQ(ls.code, 0) << ls.err;
    EXPECT_EQ(ls.out, listing);
    MakeFolder("back");
    ASSERT_EQ(Velk({"get", "/M", "back"}).code, 0);
    EXPECT_EQ(ReadFile("back/M/large.mp3"), old);
    if (c.signal == 0) {
        EXPECT_EQ(ReadFile("back/M/small.mp3"), Pattern(3000, 4));
    }
    ExpectClean();
    EXPECT_EQ(JsonNumber(Velk({"sim", "stats", "--json"}).out, "program_twice"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    PutAndSync, ReplacementTest,
    ::testing::Values(Replacement{"SyncSIGINT", "sync", SIGINT},
                      Replacement{"SyncSIGTERM", "sync", SIGTERM},
                      Replacement{"SyncSIGKILL", "sync", SIGKILL},
                      Replacement{"PutGrows", "put", 0}, Replacement{"SyncGrows", "sync", 0},
                      Replacement{"SyncSIGINTOnAFullPlayer", "sync", SIGINT, true},
                      Replacement{"SyncSIGKILLOnAFullPlayer", "sync", SIGKILL, true},
                      Replacement{"PutGrowsOnAFullPlayer", "put", 0, true},
                      Replacement{"SyncGrowsOnAFullPlayer", "sync", 0, true}),
    [](const auto& p) { return std::string(p.param.name); });

// A file at the journal's name that is no journal velk can read is damage, kept aside
// whole, never a connection trouble.
TEST_F(JournalTest, AFileOfNoKnownKindIsKeptAsideAsDamaged) {
    MakePlayer("1x64");
    const std::string cases[] = {
        "these are someone's notes",
        std::string("velk-undo-9\n") + std::string(40, '\0'),
        std::string("velk-undo-3\n") + "\x01",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 12));
        WriteFile("player.img.journal", bytes);
        const Result r = Velk({"ls", "/"});
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr("is damaged; nothing was rolled back"));
        EXPECT_THAT(r.err, Not(HasSubstr("connection")));
        EXPECT_FALSE(Exists("player.img.journal"));
        EXPECT_EQ(ReadFile("player.img.journal.damaged"), bytes);
        EXPECT_THAT(Velk({"journal", "show"}).out, HasSubstr("its records cannot be trusted"));
        ASSERT_EQ(Velk({"journal", "discard"}).code, 0);
    }
}

// Something at the journal's name that is no file is neither followed nor moved: the
// command stops saying what stands there.
TEST_F(JournalTest, ALinkOrAFolderAtTheJournalsNameIsNamed) {
    MakePlayer("1x64");
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"a symbolic link",
         [](const std::string& path) { std::filesystem::create_symlink("/nowhere", path); }},
        {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string journal = image() + ".journal";
        c.make(journal);
        const Result r = Velk({"mkdir", "/A"});
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr("where velk keeps this player's undo journal, is " +
                                     std::string(c.what) + ", not a journal; nothing was changed"));
        EXPECT_THAT(r.err, Not(HasSubstr("connection")));
        EXPECT_FALSE(Exists("player.img.journal.damaged"));
        std::filesystem::remove(journal);
    }
    EXPECT_EQ(Velk({"ls", "/"}).out, "") << "nothing was made meanwhile";
}

// A rollback whose journal cannot be deleted (its folder made immutable) says so, and
// the journal stays for the next command, which rolls back the same again.
TEST_F(JournalTest, AJournalThatCannotBeRemovedIsNamedWithItsReason) {
    KilledPut(image());
    if (RunProgram("/usr/bin/chattr", {"+i", dir()}).code != 0) {
        GTEST_SKIP() << "the host cannot make a folder immutable";
    }
    Result r = Velk({"ls", "/"});
    const Result mkdir = Velk({"mkdir", "/A"});
    RunProgram("/usr/bin/chattr", {"-i", dir()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "small.mp3\n");
    EXPECT_THAT(r.err, HasSubstr("it has been rolled back"));
    EXPECT_THAT(r.err, HasSubstr("the rollback is done, but the journal '" + image() +
                                 ".journal' cannot be removed: Operation not permitted; "
                                 "remove it by hand"));
    EXPECT_THAT(r.err, Not(HasSubstr("connection")));
    EXPECT_EQ(mkdir.code, 1);
    EXPECT_THAT(mkdir.err, HasSubstr("cannot be removed"));
    EXPECT_THAT(mkdir.err, HasSubstr("nothing was changed"));
    ASSERT_TRUE(Exists("player.img.journal"));

    r = Velk({"mkdir", "/A"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Exists("player.img.journal"));
    EXPECT_EQ(Velk({"ls", "/"}).out, "small.mp3\nA\n");
    ExpectClean();
}

}  // namespace
}  // namespace velk::cli_test
