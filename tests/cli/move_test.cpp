// velk mv: renames in place and moves into other directories, by the directory tables
// alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;

class MoveTest : public CliTest {
  protected:
    // /a.mp3 /b.mp3 /D/S/ /E/x.mp3
    void MakeTree() {
        std::filesystem::remove(image());
        MakePlayer();
        WriteFile("a.mp3", "A");
        WriteFile("b.mp3", "B");
        WriteFile("x.mp3", "X");
        ASSERT_EQ(Velk({"put", "a.mp3", "b.mp3", "/"}).code, 0);
        ASSERT_EQ(Velk({"mkdir", "/D", "/D/S", "/E"}).code, 0);
        ASSERT_EQ(Velk({"put", "x.mp3", "/E"}).code, 0);
    }
};

TEST_F(MoveTest, WhereDestSendsTheSources) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
        std::vector<std::pair<std::string, std::string>> listings;  // directory, its ls
    };
    const std::vector<Case> cases{
        {{"/a.mp3", "/D"}, 0, "", {{"/", "b.mp3\nD\nE\n"}, {"/D", "S\na.mp3\n"}}},
        {{"/a.mp3", "/b.mp3", "/D/"}, 0, "", {{"/", "D\nE\n"}, {"/D", "S\na.mp3\nb.mp3\n"}}},
        {{"/a.mp3", "/D/S/one.mp3"}, 0, "", {{"/", "b.mp3\nD\nE\n"}, {"/D/S", "one.mp3\n"}}},
        // Without a '/', DEST stands beside the source: a directory there, or a new name.
        {{"/a.mp3", "D"}, 0, "", {{"/D", "S\na.mp3\n"}}},
        {{"/D/S", "T"}, 0, "", {{"/D", "T\n"}}},
        {{"/E/x.mp3", "y.mp3"}, 0, "", {{"/E", "y.mp3\n"}}},
        {{"/D/S", "/"}, 0, "", {{"/", "a.mp3\nb.mp3\nD\nE\nS\n"}, {"/D", ""}}},
        {{"/E", "/D/S"}, 0, "", {{"/D/S", "E\n"}, {"/D/S/E", "x.mp3\n"}}},
        // Refusals change nothing.
        {{"/D", "/D/S"}, 1, "into itself", {{"/D", "S\n"}}},
        {{"/D", "/D"}, 1, "into itself", {{"/", "a.mp3\nb.mp3\nD\nE\n"}}},
        {{"/a.mp3", "/E/x.mp3"}, 1, "/E/x.mp3 exists", {{"/E", "x.mp3\n"}}},
        {{"/a.mp3", "b.mp3"}, 1, "/b.mp3 exists", {{"/", "a.mp3\nb.mp3\nD\nE\n"}}},
        {{"/a.mp3", "/nope/"}, 1, "no such directory", {{"/", "a.mp3\nb.mp3\nD\nE\n"}}},
        {{"/a.mp3", "/b.mp3", "/nope"}, 1, "no such directory", {}},
        {{"/a.mp3", "/nope/x.mp3"}, 1, "/nope", {{"/", "a.mp3\nb.mp3\nD\nE\n"}}},
        {{"/a.mp3", ".."}, 1, "'..' is the name of the player's link entries", {}},
        {{"/", "/D"}, 1, "root directory", {}},
        // One source missing: the others still move (exit 2).
        {{"/a.mp3", "/missing", "/D"}, 2, "no such file", {{"/D", "S\na.mp3\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        MakeTree();
        std::vector<std::string> args{"mv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Velk(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        for (const auto& [dir, listing] : c.listings) EXPECT_EQ(Velk({"ls", dir}).out, listing);
        const Result fsck = Velk({"fsck"});
        EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    }
}

// Moved files read back as they were, a moved directory's with them.
TEST_F(MoveTest, MovedEntriesReadBackWhole) {
    MakePlayer();
    MakeFolder("album");
    WriteFile("album/1.mp3", Pattern(40000, 1));
    WriteFile("album/2.mp3", Pattern(300, 2));
    ASSERT_EQ(Velk({"put", "album", "/"}).code, 0);
    ASSERT_EQ(Velk({"mkdir", "/Music"}).code, 0);
    ASSERT_EQ(Velk({"mv", "/album", "/Music/Album"}).code, 0);
    ASSERT_EQ(Velk({"mv", "/Music/Album/2.mp3", "/"}).code, 0);
    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/Music/Album", "/2.mp3", "out"}).code, 0);
    EXPECT_EQ(ReadFile("out/Album/1.mp3"), Pattern(40000, 1));
    EXPECT_EQ(ReadFile("out/2.mp3"), Pattern(300, 2));
    EXPECT_EQ(Velk({"ls", "/Music/Album"}).out, "1.mp3\n");
}

// A 70 MB file moves by the two tables alone: the meter shows exactly the work of moving
// a file of one byte between the same directories, and no file data.
TEST_F(MoveTest, ABigFileMovesNoDataBlocks) {
    MakePlayer("2x64");
    WriteFile("big.bin", std::string(70u << 20, 'z'));
    WriteFile("tiny.bin", "t");
    ASSERT_EQ(Velk({"put", "big.bin", "tiny.bin", "/"}).code, 0);
    ASSERT_EQ(Velk({"mkdir", "/D"}).code, 0);
    const Result tiny = Velk({"--meter", "mv", "/tiny.bin", "/D"});
    const Result big = Velk({"--meter", "mv", "/big.bin", "/D"});
    ASSERT_EQ(big.code, 0) << big.err;
    ASSERT_EQ(tiny.code, 0) << tiny.err;
    for (const char* key : {"erases", "page_programs", "page_reads", "transfers"}) {
        EXPECT_EQ(JsonNumber(big.err, key), JsonNumber(tiny.err, key)) << key;
    }
    EXPECT_EQ(JsonNumber(big.err, "payload_bytes"), 0);
    EXPECT_EQ(JsonNumber(big.err, "freed_blocks"), 0);
    EXPECT_EQ(JsonNumber(big.err, "tables_changed"), 2);  // the root's and /D's
    EXPECT_LT(JsonNumber(big.err, "page_programs"), 1000) << "the file holds 143360 pages";
    EXPECT_EQ(Velk({"ls", "/D"}).out, "tiny.bin\nbig.bin\n");
}

}  // namespace
}  // namespace velk::cli_test
