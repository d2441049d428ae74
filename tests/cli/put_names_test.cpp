// put of several files in one command: each file sees the entries the files before it
// stored, replaced or kept, in the directory it goes into and no other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "fixture.h"

namespace velk::cli_test {
namespace {

class PutNamesTest : public CliTest {
  protected:
    static int Kept(const std::string& err) {
        int n = 0;
        for (std::size_t at = err.find("(not replaced)"); at != std::string::npos;
             at = err.find("(not replaced)", at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(PutNamesTest, EachFileSeesWhatTheCommandDidBeforeIt) {
    WriteFile("a.mp3", "a on the host");
    WriteFile("b.mp3", "b on the host");
    MakeFolder("D");
    WriteFile("D/a.mp3", "a in D");
    struct Case {
        std::vector<std::vector<std::string>> before;  // commands run first
        std::vector<std::string> args;
        const char* root;
        const char* in_d;  // nullptr: no /D
        int kept;
    };
    const std::vector<Case> cases{
        // The second a.mp3 is the file the first one stored: a replacement, not a twin.
        {{}, {"-y", "put", "a.mp3", "a.mp3", "/"}, "a.mp3\n", nullptr, 0},
        {{}, {"-n", "put", "a.mp3", "a.mp3", "/"}, "a.mp3\n", nullptr, 1},
        // A replaced file goes to the end of the table; the next one sees it there.
        {{{"put", "a.mp3", "/"}},
         {"-y", "put", "a.mp3", "b.mp3", "a.mp3", "/"},
         "b.mp3\na.mp3\n",
         nullptr,
         0},
        {{{"put", "a.mp3", "/"}},
         {"-n", "put", "a.mp3", "b.mp3", "a.mp3", "/"},
         "a.mp3\nb.mp3\n",
         nullptr,
         2},
        // The names of one directory say nothing of another's.
        {{}, {"-n", "put", "a.mp3", "D", "b.mp3", "/"}, "a.mp3\nD\nb.mp3\n", "a.mp3\n", 0},
        {{{"put", "D", "/"}}, {"-n", "put", "D", "a.mp3", "/"}, "D\na.mp3\n", "a.mp3\n", 1},
        // A directory of the root named as a file of D does not stand in that file's way.
        {{{"mkdir", "/a.mp3", "/D"}},
         {"-n", "put", "b.mp3", "D", "/"},
         "a.mp3\nD\nb.mp3\n",
         "a.mp3\n",
         0},
    };
    for (const Case& c : cases) {
        const std::string what = testing::PrintToString(c.args);
        MakePlayer();
        for (const std::vector<std::string>& command : c.before) {
            ASSERT_EQ(Velk(command).code, 0) << what;
        }
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, 0) << what << r.err;
        EXPECT_EQ(Kept(r.err), c.kept) << what << r.err;
        EXPECT_EQ(Velk({"ls", "/"}).out, c.root) << what;
        if (c.in_d != nullptr) {
            EXPECT_EQ(Velk({"ls", "/D"}).out, c.in_d) << what;
        }
        MakeFolder("out");
        const std::string a = c.in_d != nullptr ? "/D/a.mp3" : "/a.mp3";
        ASSERT_EQ(Velk({"get", a, "out"}).code, 0) << what;
        EXPECT_EQ(ReadFile("out/a.mp3"), c.in_d != nullptr ? "a in D" : "a on the host") << what;
        std::remove(Path("out/a.mp3").c_str());
        std::remove(image().c_str());
    }
}

}  // namespace
}  // namespace velk::cli_test
