// What goes onto the player comes back: odd names, links in the host folder, deep trees,
// files that change while they are copied, and players whose tables disagree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class NamesLinksTest : public CliTest {
  protected:
    void Link(const std::string& target, const std::string& relative) const {
        ASSERT_EQ(symlink(target.c_str(), Path(relative).c_str()), 0) << relative;
    }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }
};

// A tree of the names a music library holds goes on and comes back equal, but for the
// names put said it had to change.
TEST_F(NamesLinksTest, ATreeOfOddNamesComesBackEqual) {
    MakePlayer();
    const std::string long117 = std::string(113, 'a') + ".mp3";  // 117 bytes: cut as well
    const std::string long200 = std::string(196, 'b') + ".mp3";
    const std::string piece = Pattern(3 * 504, 9);  // recordings in whole pieces
    MakeFolder("Tree/坂本龍一/宇多田ヒカル");
    MakeFolder("Tree/...And Justice for All");
    const std::vector<std::pair<std::string, std::string>> files{
        {"坂本龍一/戦場のメリークリスマス.mp3", Pattern(30000, 1)},
        {"坂本龍一/宇多田ヒカル/山下達郎.mp3", Pattern(20000, 2)},
        {"...And Justice for All/.hidden", "h"},
        {"...And Justice for All/One.mp3", Pattern(17000, 3)},
        {".dotfile", "d"},
        {"a:b.mp3", "colon"},
        {"back\\slash.mp3", "backslash"},
        {"tab\there.mp3", "tab"},
        {"new\nline.mp3", "newline"},
        {long117, "117"},
        {long200, "200"},
        {"interview.pcm.mp3", piece},
        {"odd.pcm.txt", piece},
        {"周杰伦.pcm", piece},
    };
    for (const auto& [name, bytes] : files) WriteFile("Tree/" + name, bytes);

    const Result put = Velk({"put", "Tree", "/"});
    ASSERT_EQ(put.code, 0) << put.err;
    EXPECT_EQ(Count(put.err, "stored as"), 2) << put.err;
    const std::string stored117 = std::string(113, 'a') + ".MP3";
    const std::string stored200 = std::string(113, 'b') + ".MP3";
    EXPECT_THAT(put.err, HasSubstr("stored as " + stored117));
    EXPECT_THAT(put.err, HasSubstr("stored as " + stored200));
    // One warning for each name the Windows application cannot show, the name escaped.
    EXPECT_EQ(Count(put.err, "Windows application cannot show"), 4) << put.err;
    EXPECT_THAT(put.err, HasSubstr("/Tree/tab\\x09here.mp3: the name holds a byte"));
    EXPECT_THAT(put.err, HasSubstr("/Tree/new\\x0Aline.mp3: the name holds a byte"));

    MakeFolder("out");
    const Result get = Velk({"get", "/Tree", "out"});
    ASSERT_EQ(get.code, 0) << get.err;
    const Result diff = RunProgram("/usr/bin/diff", {"-r", Path("Tree"), Path("out/Tree")});
    std::vector<std::string> lines;
    std::istringstream text(diff.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    const std::string from = "Only in " + Path("Tree") + ": ";
    const std::string back = "Only in " + Path("out/Tree") + ": ";
    std::vector<std::string> changed{back + stored117, back + stored200, from + long117,
                                     from + long200};
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(lines, changed);  // every other name and byte is the same
    EXPECT_EQ(ReadFile("out/Tree/" + stored117), "117");
    EXPECT_EQ(ReadFile("out/Tree/" + stored200), "200");
}

// Links to folders are skipped unless -L; followed, a folder is copied once and a link
// that leads back into the copy is reported. A link to a file is copied as its target.
TEST_F(NamesLinksTest, LinksInTheHostFolder) {
    MakeFolder("Music/A/sub");
    WriteFile("Music/A/a.mp3", Pattern(5000, 1));
    WriteFile("Music/A/sub/s.mp3", Pattern(3000, 2));
    Link("..", "Music/A/sub/up");    // a loop
    Link("A", "Music/B");            // a sibling album
    Link("A/a.mp3", "Music/f.mp3");  // a file
    Link("nowhere", "Music/gone.mp3");
    struct Case {
        std::vector<std::string> put;
        int code;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases{
        {{"put", "Music", "/"},
         2,
         {"skipped " + Path("Music/B") + " (a link to a folder; put -L follows links)",
          "skipped " + Path("Music/A/sub/up") + " (a link to a folder",
          Path("Music/gone.mp3") + ": No such file or directory"}},
        {{"put", "-L", "Music", "/"},
         2,
         {Path("Music/B") + " is a folder this command copied already; not copied again",
          Path("Music/A/sub/up") + " leads back into a folder being copied (a loop)",
          Path("Music/gone.mp3") + ": No such file or directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.put));
        std::filesystem::remove(image());
        MakePlayer();
        const Result r = Velk(c.put);
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const std::string& line : c.said) {
            EXPECT_THAT(r.out + r.err, HasSubstr(line));
        }
        EXPECT_EQ(Velk({"ls", "-R", "/Music"}).out,
                  "/Music:\nA\nf.mp3\n\n/Music/A:\na.mp3\nsub\n\n/Music/A/sub:\ns.mp3\n");
        MakeFolder("out");
        ASSERT_EQ(Velk({"get", "/Music/f.mp3", "out"}).code, 0);
        EXPECT_EQ(ReadFile("out/f.mp3"), Pattern(5000, 1));
        std::filesystem::remove_all(Path("out"));
    }
}

// One depth limit for every walk: mkdir -p and put refuse to make a tree deeper than
// the walks go, before they make any of the part too deep.
TEST_F(NamesLinksTest, TreesDeeperThanTheWalksGoAreRefused) {
    MakePlayer();
    std::string deep;
    for (int i = 0; i < 128; ++i) deep += "/d";
    const Result too_deep = Velk({"mkdir", "-p", deep + "/d"});
    EXPECT_EQ(too_deep.code, 1);
    EXPECT_THAT(too_deep.err, HasSubstr("it would stand 129 levels deep"));
    EXPECT_EQ(Velk({"ls", "/"}).out, "");

    // 126 levels made here, then a host tree of three more: the third is refused.
    std::string below;
    for (int i = 0; i < 126; ++i) below += "/d";
    ASSERT_EQ(Velk({"mkdir", "-p", below}).code, 0);
    MakeFolder("x/y/z");
    WriteFile("x/y/f.mp3", "f");
    WriteFile("x/y/z/g.mp3", "g");
    const Result put = Velk({"put", "x", below});
    EXPECT_EQ(put.code, 2);
    EXPECT_THAT(put.err, HasSubstr(Path("x/y/z") + ": it would stand 129 levels deep"));
    EXPECT_EQ(Velk({"ls", below + "/x/y"}).out, "f.mp3\n");

    ASSERT_EQ(Velk({"rm", "-r", "/d"}).code, 0);
    EXPECT_EQ(Velk({"ls", "/"}).out, "");
}

// A tree deeper than the walks go, as another writer may leave one: rm -r refuses it
// whole before it deletes anything (no chain left behind), get copies down to the limit
// and names what it left, and the check reports it.
TEST_F(NamesLinksTest, ATreeAnotherWriterMadeTooDeepIsRefusedNotHalfWalked) {
    LeavesDamage();
    MakePlayer();  // a 16 MB player holds too few chains for 200 directories
    ASSERT_EQ(RunProgram(DEEP_TREE_BIN, {image(), "200"}).code, 0);
    const std::string before = Velk({"df", "--json"}).out;

    const Result rm = Velk({"rm", "-r", "/d"});
    EXPECT_EQ(rm.code, 1);
    EXPECT_THAT(rm.err, HasSubstr("/d: the tree goes deeper than 128 levels"));
    EXPECT_THAT(rm.err, HasSubstr("nothing of it deleted"));
    EXPECT_EQ(Velk({"df", "--json"}).out, before);

    MakeFolder("out");
    const Result get = Velk({"get", "/d", "out"});
    EXPECT_EQ(get.code, 2);
    EXPECT_THAT(get.err, HasSubstr(": it stands deeper than the 128 levels velk walks"));
    std::string deepest = "out";
    for (int i = 0; i < 128; ++i) deepest += "/d";
    EXPECT_TRUE(Exists(deepest));
    EXPECT_FALSE(Exists(deepest + "/d"));

    const Result check = Velk({"fsck"});
    EXPECT_THAT(check.out, HasSubstr("directory stands deeper than 128 levels"));
    EXPECT_THAT(check.out, Not(HasSubstr("orphan")));
}

}  // namespace
}  // namespace velk::cli_test
