// put and get take their destination as cp does: a folder to copy into, a new name for
// a single source, or '-' for standard input or output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;

class DestinationTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        MakePlayer();
        MakeFolder("Album/Live");
        WriteFile("song.mp3", Pattern(5000, 1));
        WriteFile("Album/a.mp3", Pattern(700, 2));
        WriteFile("Album/Live/b.mp3", Pattern(900, 3));
        ASSERT_EQ(Velk({"mkdir", "/Music"}).code, 0);
    }
};

TEST_F(DestinationTest, PutStoresASingleSourceUnderANewName) {
    ASSERT_EQ(Velk({"put", "song.mp3", "/Music/intro.mp3"}).code, 0);
    ASSERT_EQ(Velk({"put", "Album", "/Copy"}).code, 0);
    // An existing directory is still copied into, with or without a trailing '/'.
    ASSERT_EQ(Velk({"put", "song.mp3", "/Copy/"}).code, 0);
    ASSERT_EQ(Velk({"put", "Album", "/Music"}).code, 0);
    EXPECT_EQ(Velk({"ls", "-R", "/Music", "/Copy"}).out,
              "/Music:\nintro.mp3\nAlbum\n\n/Music/Album:\na.mp3\nLive\n\n/Music/Album/Live:\n"
              "b.mp3\n\n/Copy:\na.mp3\nLive\nsong.mp3\n\n/Copy/Live:\nb.mp3\n");
    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/Music/intro.mp3", "out"}).code, 0);
    EXPECT_EQ(ReadFile("out/intro.mp3"), ReadFile("song.mp3"));

    // A file of that name is replaced only after a Yes, as any put replaces.
    WriteFile("other.mp3", "other");
    EXPECT_EQ(Velk({"-n", "put", "other.mp3", "/Music/intro.mp3"}).code, 0);
    ASSERT_EQ(Velk({"-y", "put", "other.mp3", "/Music/intro.mp3"}).code, 0);
    EXPECT_EQ(Velk({"get", "/Music/intro.mp3", "-"}).out, "other");

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const std::vector<Case> refused{
        {{"put", "song.mp3", "/Music/" + std::string(118, 'x')}, 1, "name too long"},
        {{"put", "song.mp3", "/Nope/"}, 1, "no such directory on the player: /Nope"},
        {{"put", "song.mp3", "Album", "/new"}, 1, "no such directory on the player: /new"},
        {{"put", "Album", "/Music/intro.mp3"}, 1, "is a file on the player"},
    };
    for (const Case& c : refused) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(Velk({"ls", "/"}).out, "Music\nCopy\n");
}

TEST_F(DestinationTest, StandardInputGoesOnUnderTheNameGiven) {
    // Below a pipe's buffer: the harness writes its input whole before it reads, and the
    // refused cases below end without reading it.
    const std::string data = Pattern(60000, 9);
    RunOptions in;
    in.input = data;
    const Result put = Velk({"put", "-", "/Music/x.mp3"}, in);
    ASSERT_EQ(put.code, 0) << put.err;
    EXPECT_EQ(Velk({"get", "/Music/x.mp3", "-"}).out, data);
    EXPECT_EQ(JsonNumber(Velk({"du", "--json", "/Music/x.mp3"}).out, "bytes"), 60000);

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const std::vector<Case> refused{
        {{"put", "-", "/Music"}, 1, "standard input needs a player file name"},
        {{"put", "-", "/"}, 1, "standard input needs a player file name"},
        {{"put", "-", "song.mp3", "/Music"}, 64, "'-' (standard input) is put alone"},
        {{"put", "song.mp3", "-", "/Music"}, 64, "'-' (standard input) is put alone"},
    };
    for (const Case& c : refused) {
        const Result r = Velk(c.args, in);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(Velk({"ls", "/Music"}).out, "x.mp3\n");
}

TEST_F(DestinationTest, GetWritesANewNameOrStandardOutputWhole) {
    ASSERT_EQ(Velk({"put", "song.mp3", "Album", "/Music"}).code, 0);
    ASSERT_EQ(Velk({"get", "/Music/song.mp3", "./b.mp3"}).code, 0);
    EXPECT_EQ(ReadFile("b.mp3"), ReadFile("song.mp3"));
    ASSERT_EQ(Velk({"get", "/Music/Album", "backup"}).code, 0);
    EXPECT_EQ(ReadFile("backup/Live/b.mp3"), ReadFile("Album/Live/b.mp3"));
    ASSERT_EQ(Velk({"get", "/", "whole"}).code, 0);
    EXPECT_EQ(ReadFile("whole/Music/Album/a.mp3"), ReadFile("Album/a.mp3"));
    // A host file of that name is replaced, as cp replaces it.
    ASSERT_EQ(Velk({"get", "/Music/Album/a.mp3", "b.mp3"}).code, 0);
    EXPECT_EQ(ReadFile("b.mp3"), ReadFile("Album/a.mp3"));
    const Result out = Velk({"get", "/M*/song.mp3", "-"});
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.out, ReadFile("song.mp3"));

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> refused{
        {{"get", "/Music", "-"}, "/Music is a directory; standard output takes one file"},
        {{"get", "/Music/*", "-"}, "matches several entries; standard output takes one file"},
        {{"get", "/Music/*", "new"}, "no such host folder: new"},
        {{"get", "/Music/nope.mp3", "c.mp3"}, "no such file or directory on the player"},
        {{"get", "/Music/song.mp3", "nowhere/c.mp3"}, "no such host folder: nowhere"},
        {{"get", "/Music/Album", "b.mp3"}, "b.mp3"},
    };
    for (const Case& c : refused) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, 1) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    }
    EXPECT_FALSE(Exists("new"));
    EXPECT_FALSE(Exists("c.mp3"));
    EXPECT_EQ(Velk({"get", "/Music/song.mp3", "/Music/Album", "-"}).code, 64);

    // A folder to a new name comes whole, odd names too (a POSIX host takes any name
    // but '/', NUL, "." and "..").
    ASSERT_EQ(Velk({"mkdir", "/Music/Album/odd\x01name"}).code, 0);
    const Result whole = Velk({"get", "/Music/Album", "album"});
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_TRUE(std::filesystem::is_directory(Path("album/odd\x01name")));
    EXPECT_EQ(ReadFile("album/a.mp3"), ReadFile("Album/a.mp3"));
    // No scratch folder is left behind, whatever the outcome.
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".velk-get", 0), std::string::npos)
            << entry.path();
    }
}

}  // namespace
}  // namespace velk::cli_test
