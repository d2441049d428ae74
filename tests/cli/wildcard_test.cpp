// Player-side wildcards: velk matches quoted patterns against the player's own names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;

class WildcardTest : public CliTest {
  protected:
    // /Talks/{b.pcm, a.pcm, c.mp3, [x].mp3, é.pcm, sub/d.pcm}, /Music/Live/e.mp3; put
    // one by one so the player's order differs from the sorted one.
    void MakeTree() {
        MakePlayer();
        MakeFolder("Talks/sub");
        MakeFolder("Music/Live");
        const std::vector<std::string> files{"b.pcm", "a.pcm", "c.mp3", "[x].mp3", "\xC3\xA9.pcm"};
        ASSERT_EQ(Velk({"mkdir", "/Talks"}).code, 0);
        for (std::size_t i = 0; i < files.size(); ++i) {
            WriteFile("Talks/" + files[i], Pattern(600 + i, static_cast<unsigned>(i)));
            ASSERT_EQ(Velk({"put", "Talks/" + files[i], "/Talks"}).code, 0) << files[i];
        }
        WriteFile("Talks/sub/d.pcm", "d");
        WriteFile("Music/Live/e.mp3", "e");
        ASSERT_EQ(Velk({"put", "Talks/sub", "/Talks"}).code, 0);
        ASSERT_EQ(Velk({"put", "Music", "/"}).code, 0);
    }
};

TEST_F(WildcardTest, PatternsMatchThePlayersNamesInItsOrder) {
    MakeTree();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases{
        {{"ls", "/Talks/*.pcm"}, 0, "b.pcm\na.pcm\n\xC3\xA9.pcm\n", ""},
        // '?' is one character, a two-byte one too.
        {{"ls", "/Talks/?.pcm"}, 0, "b.pcm\na.pcm\n\xC3\xA9.pcm\n", ""},
        {{"ls", "/Talks/[a-b].*"}, 0, "b.pcm\na.pcm\n", ""},
        {{"ls", "/Talks/[!ab]*"}, 0, "c.mp3\n[x].mp3\n\xC3\xA9.pcm\n\n/Talks/sub:\nd.pcm\n", ""},
        {{"ls", "/Talks/[^ab]*.mp3"}, 0, "c.mp3\n[x].mp3\n", ""},
        // Escaped, or a pattern that matches nothing but names an entry as it is.
        {{"ls", "/Talks/\\[x].mp3"}, 0, "[x].mp3\n", ""},
        {{"ls", "/Talks/[x].mp3"}, 0, "[x].mp3\n", ""},
        {{"ls", "/Talks/\\*"}, 1, "", "velk: error: no match for '/Talks/\\\\*'\n"},
        // A step before the last matches directories only; one directory lists as ls does.
        {{"ls", "/*/Live"}, 0, "e.mp3\n", ""},
        {{"ls", "/T*/s?b"}, 0, "d.pcm\n", ""},
        {{"ls", "/*/*/*.mp3"}, 0, "e.mp3\n", ""},
        {{"du", "/*/*/*"}, 0, "512\t/Talks/sub/d.pcm\n1\t/Music/Live/e.mp3\n", ""},
        {{"ls", "/Talks/*.wav", "/Music"},
         2,
         "/Music:\nLive\n",
         "velk: error: no match for '/Talks/*.wav'\n"},
        {{"ls", "/Nope/*"}, 1, "", "velk: error: no match for '/Nope/*'\n"},
        {{"ls", "/Talks/c.mp3/*"}, 1, "", "velk: error: no match for '/Talks/c.mp3/*'\n"},
        {{"du", "--json", "/Talks/s*"}, 0, "{\"path\":\"/Talks/sub\",\"bytes\":512}\n", ""},
    };
    for (const Case& c : cases) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
}

TEST_F(WildcardTest, RemoveAndGetTakeEveryMatch) {
    MakeTree();
    MakeFolder("out");
    const Result got = Velk({"get", "/Talks/*.mp3", "/*/Live/*", "out"});
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(ReadFile("out/c.mp3"), ReadFile("Talks/c.mp3"));
    EXPECT_EQ(ReadFile("out/[x].mp3"), ReadFile("Talks/[x].mp3"));
    EXPECT_EQ(ReadFile("out/e.mp3"), "e");
    EXPECT_FALSE(Exists("out/a.pcm"));

    // A directory among the matches needs -r; the files still go.
    const Result rm = Velk({"rm", "/Talks/*"});
    EXPECT_EQ(rm.code, 2);
    EXPECT_EQ(rm.err, "velk: error: /Talks/sub is a directory (use rm -r)\n");
    EXPECT_EQ(Velk({"ls", "/Talks"}).out, "sub\n");

    EXPECT_EQ(Velk({"rm", "/Talks/*.pcm"}).err, "velk: error: no match for '/Talks/*.pcm'\n");
    const Result forced = Velk({"rm", "-f", "/Talks/*.pcm"});
    EXPECT_EQ(forced.code, 0);
    EXPECT_EQ(forced.err, "");
    EXPECT_EQ(Velk({"rmdir", "/Music/*"}).err,
              "velk: error: /Music/Live: directory not empty (use rm -r)\n");
    EXPECT_EQ(Velk({"rm", "-r", "/*"}).code, 0);
    EXPECT_EQ(Velk({"ls"}).out, "");
}

// mv and sort take patterns as rm does; each step runs on what the steps before left.
TEST_F(WildcardTest, MoveAndSortTakeEveryMatch) {
    MakeTree();
    struct Step {
        std::vector<std::string> args;
        int code;
        const char* err;  // all of stderr
        const char* listed;
        const char* listing;  // ls of listed after the step
    };
    const std::vector<Step> steps{
        {{"mv", "/Talks/*.pcm", "/Music"}, 0, "", "/Music", "Live\nb.pcm\na.pcm\n\xC3\xA9.pcm\n"},
        {{"mv", "/Talks/*.wav", "/Music"},
         1,
         "velk: error: no match for '/Talks/*.wav'\n",
         "/Talks",
         "c.mp3\n[x].mp3\nsub\n"},
        // DEST without '/' stands beside the matches: a directory there for several.
        {{"mv", "/Talks/*.mp3", "nosuch"},
         1,
         "velk: error: no such directory on the player: /Talks/nosuch\n",
         "/Talks",
         "c.mp3\n[x].mp3\nsub\n"},
        {{"mv", "/Talks/c*", "x.mp3"}, 0, "", "/Talks", "x.mp3\n[x].mp3\nsub\n"},
        {{"mv", "/Talks/*.mp3", "sub"}, 0, "", "/Talks/sub", "d.pcm\nx.mp3\n[x].mp3\n"},
        // A pattern that matches nothing fails alone; the other sources still go.
        {{"mv", "/Music/*.wav", "/Music/a.pcm", "/Talks"},
         2,
         "velk: error: no match for '/Music/*.wav'\n",
         "/Talks",
         "sub\na.pcm\n"},
        {{"sort", "/*/s?b"}, 0, "", "/Talks/sub", "[x].mp3\nd.pcm\nx.mp3\n"},
        {{"sort", "/M*"}, 0, "", "/Music", "b.pcm\nLive\n\xC3\xA9.pcm\n"},
        {{"sort", "/X*", "/Talks"},
         2,
         "velk: error: no match for '/X*'\n",
         "/Talks",
         "a.pcm\nsub\n"},
    };
    for (const Step& s : steps) {
        std::vector<std::string> quiet{"-q"};
        quiet.insert(quiet.end(), s.args.begin(), s.args.end());
        const Result r = Velk(quiet);
        EXPECT_EQ(r.code, s.code) << testing::PrintToString(s.args) << r.err;
        EXPECT_EQ(r.err, s.err) << testing::PrintToString(s.args);
        EXPECT_EQ(Velk({"ls", s.listed}).out, s.listing) << testing::PrintToString(s.args);
    }
}

}  // namespace
}  // namespace velk::cli_test
