// The host's own failures: a full disk under the image or under get's target, a link
// standing in get's way, a cancel over an older copy, empty arguments, and images that
// cannot be opened. Each fails with the host's true reason and loses nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// What velk said when it blamed the player, or its link, for the host's failure.
void ExpectNoPlayerBlamed(const Result& r) {
    EXPECT_LT(r.code, 128) << "killed by a signal\n" << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("not enough space on the player")));
    EXPECT_THAT(r.err, Not(HasSubstr("cannot load the directory table")));
    EXPECT_THAT(r.err, Not(HasSubstr("check the player's connection")));
}

bool NoTemporaryLeft(const std::string& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".velk-get-", 0) == 0) return false;
    }
    return true;
}

// A small disk of its own (a memory file system), which a test can fill. Needs the
// right to mount; skipped without it.
class HostDisk : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
        disk_ = Path("disk");
        fs::create_directory(disk_);
        if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a small disk here";
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
        CliTest::TearDown();
    }
    // Takes every byte the disk has left but room; Free gives them back.
    void Fill(std::uintmax_t room = 0) const {
        const std::string filler = disk_ + "/filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string chunk(4096, 'x');
            while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
            }
        }
        fs::resize_file(filler, fs::file_size(filler) - std::min(room, fs::file_size(filler)));
    }
    void Free() const { fs::remove(disk_ + "/filler"); }
    Result On(const std::string& image, std::vector<std::string> args) const {
        args.insert(args.begin(), {"--image", image});
        RunOptions options;
        options.cwd = dir();
        return RunVelk(args, options);
    }

    std::string disk_;
    bool mounted_ = false;
};

// With no room at all the undo journal cannot be begun; with a little, the journal
// is kept and the image's own writes are refused.
class FullDiskCase : public HostDisk, public ::testing::WithParamInterface<std::uintmax_t> {};

TEST_P(FullDiskCase, CommandsOnTheImageSayTheDiskIsFullAndLoseNothing) {
    const std::string image = disk_ + "/player.img";
    ASSERT_EQ(On(image, {"sim", "create", image, "--chips", "1x64", "--format"}).code, 0);
    const std::string kept = Pattern(200000, 3);
    WriteFile("kept.mp3", kept);
    ASSERT_EQ(On(image, {"-q", "put", "kept.mp3", "/"}).code, 0);
    WriteFile("large.mp3", Pattern(3 << 20, 4));
    WriteFile("other.mp3", Pattern(300000, 5));
    ASSERT_EQ(On(image, {"-q", "put", "other.mp3", "/"}).code, 0);
    Fill(GetParam());

    struct Case {
        std::vector<std::string> args;
        bool writes;  // needs disk: fails with the host's reason
    };
    const std::vector<Case> cases{
        {{"-q", "-y", "put", "large.mp3", "/"}, true},
        {{"-q", "-y", "put", "large.mp3", "/other.mp3"}, true},
        {{"fsck"}, false},
        {{"fsck", "--repair"}, false},
        {{"ls", "-l", "/"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = On(image, c.args);
        ExpectNoPlayerBlamed(r);
        if (c.writes) {
            EXPECT_EQ(r.code, 1) << r.err;
            EXPECT_THAT(r.err, HasSubstr("the host disk is full")) << r.err;
        } else if (r.code >= 2) {
            // The put cut short left its journal, and rolling it back journals its own
            // repair, which needs room on the disk: said, and nothing is touched.
            EXPECT_THAT(r.err, HasSubstr("the host disk is full")) << r.out << r.err;
        }  // else 0, or 1: a finding the cut put left
    }
    // A directory needs little disk: with room it may be made and removed.
    const Result made = On(image, {"mkdir", "/new"});
    ExpectNoPlayerBlamed(made);
    if (made.code != 0) {
        EXPECT_THAT(made.err, HasSubstr("the host disk is full")) << made.err;
    } else {
        const Result removed = On(image, {"rmdir", "/new"});
        ExpectNoPlayerBlamed(removed);
        EXPECT_EQ(removed.code, 0) << removed.err;
    }

    Free();
    const Result after = On(image, {"fsck", "--repair"});
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_EQ(On(image, {"fsck"}).code, 0);
    EXPECT_EQ(On(image, {"ls", "/"}).out, "kept.mp3\nother.mp3\n");
    MakeFolder("back");
    ASSERT_EQ(On(image, {"-q", "get", "/kept.mp3", "/other.mp3", "back"}).code, 0);
    EXPECT_EQ(ReadFile("back/kept.mp3"), kept);
    EXPECT_EQ(ReadFile("back/other.mp3"), Pattern(300000, 5));
}

INSTANTIATE_TEST_SUITE_P(Room, FullDiskCase, ::testing::Values(0, 96 << 10, 512 << 10),
                         [](const auto& p) { return std::to_string(p.param >> 10) + "K"; });

// A small file is written out only when it is closed: the disk's refusal then counts
// as much as one met on the way.
TEST_F(HostDisk, AGetIntoAFullFolderKeepsTheOlderCopyAndSaysTheDiskIsFull) {
    MakePlayer();
    for (const std::size_t size : {std::size_t{3} << 20, std::size_t{20000}}) {
        SCOPED_TRACE(size);
        WriteFile("song.mp3", Pattern(size, 6));
        ASSERT_EQ(Velk({"-q", "-y", "put", "song.mp3", "/"}).code, 0);
        const std::string older = "an older copy of the song";
        WriteFile("disk/song.mp3", older);
        Fill();
        const Result r = Velk({"-q", "get", "/song.mp3", disk_});
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr("the host disk is full"));
        EXPECT_EQ(ReadFile("disk/song.mp3"), older);
        EXPECT_TRUE(NoTemporaryLeft(disk_));
        Free();
        ASSERT_EQ(Velk({"-q", "get", "/song.mp3", disk_}).code, 0);
        EXPECT_EQ(ReadFile("disk/song.mp3"), Pattern(size, 6));
    }
}

class HostOutputTest : public CliTest {};

// A link standing at the name in the target folder is replaced by the copy; what it
// points to is never written.
TEST_F(HostOutputTest, ALinkInTheWayIsReplacedNotWrittenThrough) {
    MakePlayer();
    WriteFile("notes.txt", "the player's notes");
    ASSERT_EQ(Velk({"-q", "put", "notes.txt", "/"}).code, 0);
    struct Case {
        const char* name;
        const char* target;  // relative to out/
        bool target_exists;
    };
    for (const Case& c : {Case{"to a file", "../victim.txt", true},
                          Case{"dangling", "../nowhere/victim.txt", false},
                          Case{"to a file in the same folder", "victim.txt", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Path("out"));
        MakeFolder("out");
        const std::string victim = Path("out/") + c.target;
        if (c.target_exists) WriteFile(fs::relative(victim, dir()).string(), "victim");
        fs::create_symlink(c.target, Path("out/notes.txt"));
        const Result r = Velk({"-q", "get", "/notes.txt", "out"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(fs::is_symlink(Path("out/notes.txt")));
        EXPECT_EQ(ReadFile("out/notes.txt"), "the player's notes");
        if (c.target_exists) {
            EXPECT_EQ(ReadFile(fs::relative(victim, dir()).string()), "victim");
        } else {
            EXPECT_FALSE(fs::exists(victim));
        }
        EXPECT_TRUE(NoTemporaryLeft(Path("out")));
    }
}

TEST_F(HostOutputTest, ACancelledGetKeepsTheOlderHostCopy) {
    MakePlayer("1x128");
    WriteFile("large.mp3", Pattern(64 << 20, 2));
    ASSERT_EQ(Velk({"-q", "put", "large.mp3", "/"}).code, 0);
    MakeFolder("out");
    WriteFile("out/large.mp3", "older");
    RunOptions options;
    options.cwd = dir();
    const Result r = RunVelkSignalledOnTerminal({"--image", image(), "get", "/large.mp3", "out"},
                                                options, "MiB", SIGINT);
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(ReadFile("out/large.mp3"), "older");
    EXPECT_TRUE(NoTemporaryLeft(Path("out")));
}

TEST_F(HostOutputTest, AFolderInTheWayIsSaidAndKept) {
    MakePlayer();
    WriteFile("a.mp3", "a");
    ASSERT_EQ(Velk({"-q", "put", "a.mp3", "/"}).code, 0);
    MakeFolder("out/a.mp3");
    WriteFile("out/a.mp3/inside", "kept");
    const Result r = Velk({"-q", "get", "/a.mp3", "out"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("a host folder of that name is in the way"));
    EXPECT_EQ(ReadFile("out/a.mp3/inside"), "kept");
    EXPECT_TRUE(NoTemporaryLeft(Path("out")));
}

// An empty argument, from an unset shell variable say, never falls back to another
// player (VELK_IMAGE, ./player.img) nor to the player's root.
TEST_F(HostOutputTest, EmptyArgumentsAreUsageErrors) {
    MakePlayer();
    WriteFile("a.mp3", "a");
    ASSERT_EQ(Velk({"-q", "put", "a.mp3", "/"}).code, 0);
    fs::copy_file(image(), Path("other.img"));
    fs::copy_file(image(), Path("player.img.copy"));
    RunOptions options;
    options.cwd = dir();
    options.env["VELK_IMAGE"] = Path("other.img");
    const std::vector<std::vector<std::string>> cases{
        {"--image", "", "-y", "rm", "/a.mp3"},
        {"-y", "rm", "/a.mp3", "--image", ""},
        {"--usb", "", "ls"},
        {"--image", image(), "-y", "rm", "-r", ""},
        {"--image", image(), "get", "", "."},
        {"--image", image(), "put", "a.mp3", ""},
        {"--image", image(), "mv", "/a.mp3", ""},
        {"sim", "create", "", "--chips", "1x64"},
    };
    for (const auto& args : cases) {
        const Result r = RunVelk(args, options);
        EXPECT_EQ(r.code, 64) << ::testing::PrintToString(args) << r.err;
        EXPECT_THAT(r.err, HasSubstr("an empty argument names nothing"));
    }
    for (const char* player : {"player.img", "other.img"}) {
        const Result r = RunVelk({"--image", Path(player), "ls", "/"}, options);
        EXPECT_EQ(r.out, "a.mp3\n") << player << " untouched";
    }
}

// Each reason an image cannot be opened has its own true message.
TEST_F(HostOutputTest, AnImageThatCannotBeOpenedIsSaidWhy) {
    MakePlayer();
    WriteFile("text.img", std::string(8192, 't'));
    struct Case {
        std::string image;
        std::string said;
    };
    const std::vector<Case> cases{
        {Path("missing.img"), "no player image"},
        {Path("text.img"), "is not a player image"},
        {"/dev/zero", "is not a player image (not a regular file)"},
    };
    for (const Case& c : cases) {
        const Result r = RunVelk({"--image", c.image, "ls"});
        EXPECT_EQ(r.code, 1) << c.image;
        EXPECT_THAT(r.err, HasSubstr(c.said)) << c.image;
        EXPECT_THAT(r.err, Not(HasSubstr("in use"))) << c.image;
    }

    // Held by another process: busy, and which one.
    const int fd = ::open(image().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const Result busy = Velk({"--wait", "0", "ls"});
    ::close(fd);
    EXPECT_EQ(busy.code, 1);
    EXPECT_THAT(busy.err, HasSubstr("player busy"));
    EXPECT_THAT(busy.err, HasSubstr("(process " + std::to_string(::getpid()) + ")"));
    EXPECT_THAT(busy.err, Not(HasSubstr("not a player image")));
}

// Holds the image's lock in a child process that shows as argv (a mount, or not) for
// hold_ms, as another velk command or a mount would.
pid_t HoldImage(const std::string& image, std::vector<std::string> argv, int hold_ms) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);  // ended with whatever the shell starts
    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    // The lock stays with the open file across exec: the holder is the shell.
    argv.insert(argv.begin() + 1, {"-c", "sleep " + std::to_string(hold_ms / 1000.0)});
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv("/bin/sh", args.data());
    ::_exit(1);
}

// A player another process holds is waited for, saying what holds it; a mount is
// named as one, and --wait sets how long.
TEST_F(HostOutputTest, ABusyPlayerIsWaitedForUpToTheWait) {
    MakePlayer();
    struct Case {
        const char* name;
        std::vector<std::string> holder_argv;  // as the holder's command line shows
        int hold_ms;
        const char* wait;
        int code;
        std::string said;
    };
    const std::vector<Case> cases{
        {"a mount, ended", {"velk", "mount"}, 1500, "20", 0, "waiting for the mount of"},
        {"a mount, still on", {"velk", "mount"}, 4000, "0", 1, "is mounted (process "},
        {"a command, ended", {"velk", "put"}, 1500, "20", 0, "to be let go by process "},
        {"a command, still on", {"velk", "put"}, 4000, "1", 1, "gave up after waiting 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t holder = HoldImage(image(), c.holder_argv, c.hold_ms);
        ::usleep(300 * 1000);  // the lock taken
        const Result r = Velk({"--wait", c.wait, "ls"});
        int status = 0;
        ::kill(-holder, SIGTERM);
        ::waitpid(holder, &status, 0);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.said));
    }
}

TEST_F(HostDisk, AnImageOnAReadOnlyFileSystemIsSaidToBeSo) {
    const std::string image = disk_ + "/player.img";
    ASSERT_EQ(On(image, {"sim", "create", image, "--chips", "1x64", "--format"}).code, 0);
    ASSERT_EQ(::mount(nullptr, disk_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const Result r = On(image, {"ls"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("is on a read-only file system"));
    EXPECT_THAT(r.err, Not(HasSubstr("not a player image")));
}

}  // namespace
}  // namespace velk::cli_test
