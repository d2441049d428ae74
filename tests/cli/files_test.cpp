// Files on the player: put, get, listing, sizes, names, replacing, removing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utime.h>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the velk program against simulated players and checks its exit code, its output and the
// bytes that come back, from storing and listing to renaming and removing. A test makes a player,
// writes sources on the host, puts them on and reads the result back through other commands, so
// that put is checked by get, ls, du or df. Several tests walk a table of cases on one player,
// where a row may depend on what earlier rows left behind. In these tests exit code 2 means that
// part of a command succeeded, and 1 that none of it did.
class FilesTest : public CliTest {
  protected:
    // Album/{a.mp3, notes.txt (empty), rec.pcm, Live/b.mp3}
    void MakeAlbum() {
        MakeFolder("Album/Live");
        // The sizes are part of the expected results elsewhere: with 16 KiB blocks this file takes
        // 7 blocks (6.1 rounded up) and b.mp3 takes 3 (2.4 rounded up). Changing one means
        // reworking SizesAddUp and the listings.
        WriteFile("Album/a.mp3", Pattern(100000, 1));
        WriteFile("Album/notes.txt", "");
        // 1000 is deliberately no multiple of 504: the recording fills two pieces, 1008 bytes, so
        // 8 zero bytes come back at its end. On the player the two pieces take 1024 bytes.
        WriteFile("Album/rec.pcm", Pattern(1000, 2));
        WriteFile("Album/Live/b.mp3", Pattern(40000, 3));
    }
    // Counts the places where what begins in text. The search resumes one character after each
    // hit, so overlapping matches would count too; the callers pass a newline to count listed
    // lines, or a phrase that cannot overlap itself.
    int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(FilesTest, FolderGoesOnAndComesBackByteForByte) {
    MakePlayer();
    MakeAlbum();
    const Result put = Velk({"put", "Album", "/"});
    ASSERT_EQ(put.code, 0) << put.err;
    EXPECT_EQ(put.err, "");  // no terminal: no progress lines

    // The folder has to exist before get runs, so that the copy lands inside it as out/Album. A
    // missing path would be taken as the new name of the copy instead.
    MakeFolder("out");
    const Result get = Velk({"get", "/Album", "out"});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(ReadFile("out/Album/a.mp3"), ReadFile("Album/a.mp3"));
    EXPECT_EQ(ReadFile("out/Album/notes.txt"), "");
    EXPECT_EQ(ReadFile("out/Album/Live/b.mp3"), ReadFile("Album/Live/b.mp3"));
    // A recording comes back padded with zeros to whole 504-byte pieces.
    EXPECT_EQ(ReadFile("out/Album/rec.pcm"), ReadFile("Album/rec.pcm") + std::string(8, '\0'));
}

// ".pcm" anywhere in a name packs a file; get unpacks whatever the name ends in.
TEST_F(FilesTest, RecordingsComeBackWhateverFollowsThePcmInTheirName) {
    MakePlayer();
    MakeFolder("Rec");
    const std::string bytes = Pattern(3 * 504, 4);  // whole pieces: no padding comes back
    // The first four names carry the marker at the end, in capitals or in the middle; the last two
    // lack it and show that ordinary files pass through the same commands unchanged.
    const char* names[] = {"x.pcm",       "x.PCM",     "interview.pcm.mp3",
                           "odd.pcm.txt", "plain.mp3", "other.bin"};
    for (const char* name : names) WriteFile(std::string("Rec/") + name, bytes);
    ASSERT_EQ(Velk({"put", "Rec", "/"}).code, 0);
    MakeFolder("out");
    const Result get = Velk({"get", "/Rec", "out"});
    ASSERT_EQ(get.code, 0) << get.err;
    // Each file is fetched a second time by its own path, since unpacking must work for a single
    // file as well as for a whole folder.
    MakeFolder("one");
    for (const char* name : names) {
        EXPECT_EQ(ReadFile(std::string("out/Rec/") + name), bytes) << name;
        ASSERT_EQ(Velk({"get", std::string("/Rec/") + name, "one"}).code, 0) << name;
        EXPECT_EQ(ReadFile(std::string("one/") + name), bytes) << name;
    }
}

// Names whose first byte is 0xE5 (every character from U+5000 to U+5FFF) are stored
// with 0x05 in its place and every command takes and shows them as they are.
TEST_F(FilesTest, NamesBeginningWithE5GoThroughEveryCommand) {
    MakePlayer();
    const std::string artist = "\u5742\u672C\u9F8D\u4E00";             // 坂本龍一
    const std::string album = "\u5B87\u591A\u7530\u30D2\u30AB\u30EB";  // 宇多田ヒカル
    const std::string song = "\u5C71\u4E0B\u9054\u90CE.mp3";           // 山下達郎
    const std::string voice = "\u5468\u6770\u4F26.pcm";                // 周杰伦
    MakeFolder(artist + "/" + album);
    WriteFile(artist + "/" + song, Pattern(30000, 1));
    WriteFile(artist + "/" + album + "/" + voice, Pattern(3 * 504, 2));
    // A name of this one byte is not valid UTF-8. The listing therefore shows it as an escape,
    // while the commands still take the raw byte.
    WriteFile(artist + "/\xE5", "bare");
    const Result put = Velk({"put", artist, "/"});
    ASSERT_EQ(put.code, 0) << put.err;
    EXPECT_EQ(Velk({"ls", "/"}).out, artist + "\n");
    EXPECT_EQ(Velk({"ls", "/" + artist}).out, "\\xE5\n" + album + "\n" + song + "\n");
    EXPECT_THAT(Velk({"ls", "-l", "/" + artist + "/" + song}).out, HasSubstr("30000"));
    EXPECT_THAT(Velk({"dump", "dir", "/"}).out, HasSubstr("(05 stands for E5)"));

    MakeFolder("out");
    const Result get = Velk({"get", "/" + artist, "out"});
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(ReadFile("out/" + artist + "/" + song), ReadFile(artist + "/" + song));
    EXPECT_EQ(ReadFile("out/" + artist + "/" + album + "/" + voice),
              ReadFile(artist + "/" + album + "/" + voice));
    EXPECT_EQ(ReadFile("out/" + artist + "/\xE5"), "bare");

    // The new name begins with 0xE5 as well, so mv has to store the substitute byte just as put
    // does. It is a bare name rather than a path, because mv renames within the directory.
    const std::string renamed = "\u5742\u672C - " + song;
    ASSERT_EQ(Velk({"mv", "/" + artist + "/" + song, renamed}).code, 0);
    ASSERT_EQ(Velk({"mkdir", "/" + artist + "/" + album + "/" + artist}).code, 0);
    EXPECT_EQ(Velk({"ls", "/" + artist + "/" + album}).out, voice + "\n" + artist + "\n");
    ASSERT_EQ(Velk({"rm", "/" + artist + "/" + renamed}).code, 0);
    ASSERT_EQ(Velk({"rm", "/" + artist + "/\xE5"}).code, 0);
    EXPECT_EQ(Velk({"ls", "/" + artist}).out, album + "\n");
    // The substituted first bytes must also look sound to the checker, after a rename, a new
    // directory and two removals.
    const Result fsck = Velk({"fsck"});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    ASSERT_EQ(Velk({"rm", "-r", "/" + artist}).code, 0);
    EXPECT_EQ(Velk({"ls", "/"}).out, "");
}

// 0x05 on the player always stands for 0xE5: a host name beginning with it is refused.
TEST_F(FilesTest, NamesBeginningWithTheEscapeByteAreRefused) {
    MakePlayer();
    WriteFile("\x05x.mp3", "x");
    WriteFile("a.mp3", "a");
    const Result put = Velk({"put", "\x05x.mp3", "a.mp3", "/"});
    // One source is refused and the other is still stored, hence 2 rather than 1. The mkdir and mv
    // below have a single thing to do, so their refusal gives 1.
    EXPECT_EQ(put.code, 2);
    EXPECT_THAT(put.err, HasSubstr("cannot begin with the byte 0x05"));
    EXPECT_EQ(Velk({"ls"}).out, "a.mp3\n");
    const Result mkdir = Velk({"mkdir", "/\x05"});
    EXPECT_EQ(mkdir.code, 1);
    EXPECT_THAT(mkdir.err, HasSubstr("cannot begin with the byte 0x05"));
    // The literal is split because a hex escape takes as many hex digits as follow it: written in
    // one piece, the "a" of a.mp3 would be read as part of the number.
    const Result mv = Velk({"mv", "/a.mp3",
                            "\x05"
                            "a.mp3"});
    EXPECT_EQ(mv.code, 1);
    EXPECT_THAT(mv.err, HasSubstr("cannot begin with the byte 0x05"));
    // The refused rename must leave the old name in place.
    EXPECT_EQ(Velk({"ls"}).out, "a.mp3\n");
}

TEST_F(FilesTest, ListingsShowKindSizeTimeAndOrder) {
    MakePlayer();
    MakeAlbum();
    const utimbuf when{1614834368, 1614834368};  // 2021-03-04 05:06:08 UTC
    // The time has to be set before put, which carries the host file's modification time over to
    // the player; the listings below expect it to the minute and the JSON to the second.
    ASSERT_EQ(utime(Path("Album/a.mp3").c_str(), &when), 0);
    ASSERT_EQ(Velk({"put", "Album", "/"}).code, 0);

    // Stored in natural order, which folds case: "a.mp3" before "Live".
    EXPECT_EQ(Velk({"ls", "/Album"}).out, "a.mp3\nLive\nnotes.txt\nrec.pcm\n");
    const Result long_form = Velk({"ls", "-l", "/Album"});
    EXPECT_THAT(long_form.out, HasSubstr("mp3      100000  2021-03-04 05:06  a.mp3\n"));
    EXPECT_THAT(long_form.out, ::testing::ContainsRegex("d +0  [0-9-]+ [0-9:]+  Live\n"));
    EXPECT_THAT(long_form.out, ::testing::ContainsRegex("file +0  .*  notes.txt\n"));
    // The size shown is the stored one: 1000 bytes became two packed pieces of 512 bytes each.
    EXPECT_THAT(long_form.out, ::testing::ContainsRegex("pcm +1024  .*  rec.pcm\n"));
    EXPECT_EQ(Velk({"ls", "-l", "/Album/a.mp3"}).out, "mp3      100000  2021-03-04 05:06  a.mp3\n");
    EXPECT_THAT(Velk({"ls", "-a", "/Album/Live"}).out, HasSubstr(".\n..\nb.mp3\n"));

    const Result recursive = Velk({"ls", "-R", "/"});
    EXPECT_THAT(recursive.out, HasSubstr("/:\nAlbum\n\n/Album:\na.mp3\nLive\n"));
    EXPECT_THAT(recursive.out, HasSubstr("\n/Album/Live:\nb.mp3\n"));

    const Result json = Velk({"ls", "--json", "-R", "/"});
    EXPECT_THAT(json.out, HasSubstr("{\"name\":\"a.mp3\",\"kind\":\"mp3\",\"size\":100000,"
                                    "\"time\":1614834368"));
    EXPECT_THAT(json.out, HasSubstr("{\"name\":\"b.mp3\""));

    const Result tree = Velk({"tree"});
    EXPECT_THAT(tree.out, HasSubstr("└── Album\n    ├── a.mp3\n    ├── Live\n    │   └── b.mp3\n"));
    // Album and Live are the two directories; the root is not counted.
    EXPECT_THAT(tree.out, HasSubstr("2 directories, 4 files"));
}

TEST_F(FilesTest, SizesAddUp) {
    MakePlayer();
    // Taken while the player is empty, so that the later drop in free space belongs to the album
    // alone: 2 blocks for the directories, 7 for a.mp3, 1 for the empty notes.txt, 1 for the
    // recording and 3 for b.mp3, which is 14 blocks or 229376 bytes. Even an empty file costs a
    // block.
    const Result empty = Velk({"df", "--json"});
    MakeAlbum();
    ASSERT_EQ(Velk({"put", "Album", "/"}).code, 0);
    // The sum is 100000 + 0 + 1024 + 40000. Directories add nothing, which is why du of the root
    // gives the same figure.
    EXPECT_EQ(Velk({"du", "/Album"}).out, "141024\t/Album\n");  // the recording packed: 1024
    // 40000 / 1024 is 39.06, shown with one decimal and rounded up to 39.1.
    EXPECT_EQ(Velk({"du", "-h", "/Album/Live"}).out, "39.1 KiB\t/Album/Live\n");
    EXPECT_EQ(Velk({"du", "/"}).out, "141024\t/\n");
    EXPECT_EQ(JsonNumber(Velk({"du", "--json", "/Album/a.mp3"}).out, "bytes"), 100000);

    const Result df = Velk({"df", "--json"});
    ASSERT_EQ(df.code, 0) << df.err;
    EXPECT_EQ(JsonNumber(df.out, "used_bytes") + JsonNumber(df.out, "free_bytes"),
              JsonNumber(df.out, "total_bytes"));
    EXPECT_EQ(JsonNumber(df.out, "root_entries"), 1);
    EXPECT_EQ(JsonNumber(df.out, "root_capacity"), 512);
    // Two directories of one block each and files rounded up to 16 KiB blocks.
    EXPECT_EQ(JsonNumber(empty.out, "free_bytes") - JsonNumber(df.out, "free_bytes"),
              (2 + 7 + 1 + 1 + 3) * 16384);
    EXPECT_THAT(Velk({"df", "-h"}).out, HasSubstr("64.0 MiB"));
}

TEST_F(FilesTest, LongAndUnprintableNames) {
    MakePlayer();
    // The host name has 154 characters, and a player name holds 117. Put shortens it and keeps the
    // extension in capitals: 113 characters plus ".MP3". The exit code stays 0, so the notice on
    // stderr is the only sign that the name changed.
    const std::string long_name = std::string(150, 'n') + ".mp3";
    WriteFile(long_name, "long");
    const Result put = Velk({"put", long_name, "/"});
    ASSERT_EQ(put.code, 0) << put.err;
    const std::string stored = std::string(113, 'n') + ".MP3";
    EXPECT_THAT(put.err, HasSubstr("stored as " + stored));
    EXPECT_EQ(Velk({"ls"}).out, stored + "\n");

    ASSERT_EQ(Velk({"rm", "/" + stored}).code, 0);
    WriteFile("bad\x01name\x1b[2J.mp3", "x");
    ASSERT_EQ(Velk({"put", "bad\x01name\x1b[2J.mp3", "/"}).code, 0);
    // Control bytes are printed as escapes, so a name holding a terminal sequence cannot act on
    // the screen. The stored name keeps the raw bytes, as the get below shows.
    EXPECT_EQ(Velk({"ls"}).out, "bad\\x01name\\x1B[2J.mp3\n");
    EXPECT_THAT(Velk({"ls", "--json"}).out, HasSubstr("\"bad\\u0001name\\u001B[2J.mp3\""));
    MakeFolder("out");
    // Every byte but '/' is legal in a Linux file name: the name comes back as it is.
    const Result get = Velk({"get", "/bad\x01name\x1b[2J.mp3", "out"});
    EXPECT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(ReadFile("out/bad\x01name\x1b[2J.mp3"), "x");
}

// Long names cut to the same player name: the later one of a command is refused, with
// or without -y, and never replaces or merges into the earlier.
TEST_F(FilesTest, LongNamesThatMeetOnOnePlayerNameAreRefused) {
    MakePlayer();
    // 113 is exactly the part of a long .mp3 name that survives the cut, so both files end up as
    // the same 117 characters although their host names differ only after that point.
    const std::string shared(113, 's');
    MakeFolder("in/" + shared + "_folder_one");
    MakeFolder("in/" + shared + "_folder_two");
    WriteFile("in/" + shared + "_first.mp3", "first");
    WriteFile("in/" + shared + "_second.mp3", "second");
    WriteFile("in/" + shared + "_folder_one/a.mp3", "a");
    WriteFile("in/" + shared + "_folder_two/b.mp3", "b");
    const std::string stored = shared + ".MP3";
    // A folder has no extension to keep, so its name is simply cut at 117 characters: the shared
    // part plus "_fol", the same for both folders.
    const std::string folder = (shared + "_folder_one").substr(0, 117);
    // Both rounds use the same player. The second one therefore meets the names stored by the
    // first, where -y does allow replacing and merging, and must still refuse the clash between
    // two sources of one command.
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "-y" : "no -y");
        std::vector<std::string> args = {"put", "in", "/"};
        if (yes) args.insert(args.begin() + 1, "-y");
        const Result put = Velk(args);
        EXPECT_EQ(put.code, 2) << put.err;
        // One refusal is for the second file and one for the second folder; everything else in the
        // tree is copied, hence exit code 2.
        EXPECT_EQ(Count(put.err, "took in this command"), 2) << put.err;
        EXPECT_THAT(put.err, HasSubstr(shared + "_second.mp3 would be stored as /in/" + stored));
        EXPECT_THAT(put.err, HasSubstr("_folder_two would be stored as /in/" + folder));
        // (A replacement on the second round moves the file to the end.)
        const std::string listed = Velk({"ls", "/in"}).out;
        EXPECT_EQ(Count(listed, "\n"), 2) << listed;
        EXPECT_THAT(listed, HasSubstr(folder + "\n"));
        EXPECT_THAT(listed, HasSubstr(stored + "\n"));
        // Only a.mp3 is there: b.mp3 from the second folder was not merged into the first.
        EXPECT_EQ(Velk({"ls", "/in/" + folder}).out, "a.mp3\n");
        MakeFolder(yes ? "out2" : "out1");
        ASSERT_EQ(Velk({"get", "/in/" + stored, yes ? "out2" : "out1"}).code, 0);
        EXPECT_EQ(ReadFile((yes ? "out2/" : "out1/") + stored), "first");
    }
}

TEST_F(FilesTest, PathErrorsNameWhatAndWhy) {
    MakePlayer();
    WriteFile("a.mp3", "a");
    WriteFile(".hidden", "h");
    ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
    MakeFolder("out");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    // The code tells how much was done: 1 when nothing was copied or listed, 2 when some arguments
    // went through and others failed. The last row uses 118 characters, one more than a name may
    // have; a name typed as a player path is refused where put would shorten a host file's name.
    const std::vector<Case> cases{
        {{"put", "missing.mp3", "/"}, 1, "missing.mp3: No such file or directory"},
        // One source to a path that is not a directory is a new name, as cp takes it;
        // several sources need a directory.
        {{"put", "a.mp3", "/Nope/x.mp3"}, 1, "no such file or directory on the player: /Nope"},
        {{"put", "a.mp3", "a.mp3", "/Nope"}, 1, "no such directory on the player: /Nope"},
        {{"put", "a.mp3", "/a.mp3/x.mp3"}, 1, "/a.mp3 is not a directory"},
        {{"put", "a.mp3", "a.mp3", "/a.mp3"}, 1, "/a.mp3 is not a directory"},
        {{"put", "a.mp3", "missing.mp3", "/"}, 2, "missing.mp3: No such file"},
        {{"get", "/missing.mp3", "out"},
         1,
         "no such file or directory on the player: /missing.mp3"},
        {{"get", "/a.mp3", "no-such-folder/a.mp3"}, 1, "no such host folder: no-such-folder"},
        {{"get", "/a.mp3", "/a.mp3", "no-such-folder"}, 1, "no such host folder"},
        {{"get", "/a.mp3", "/b.mp3", "out"}, 2, "/b.mp3"},
        {{"ls", "/Nope/x"}, 1, "no such directory on the player: /Nope"},
        {{"du", "/x.mp3"}, 1, "no such file or directory"},
        {{"ls", "/" + std::string(118, 'x')}, 1, "name too long"},
    };
    for (const Case& c : cases) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr("velk: error: ")) << testing::PrintToString(c.args);
        EXPECT_THAT(r.err, HasSubstr(c.message)) << testing::PrintToString(c.args);
    }
}

TEST_F(FilesTest, NoSpaceChangesNothing) {
    MakePlayer("1x4");
    // 4700000 bytes is 4.48 MiB, more than the whole 4 MB chip, so the file cannot fit even on an
    // empty player.
    WriteFile("big.mp3", Pattern(4700000, 4));
    const std::string before = Velk({"df", "--json"}).out;
    const Result r = Velk({"put", "big.mp3", "/"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, ::testing::ContainsRegex(
                           "not enough space on the player: need 4\\.5 MiB, 3\\.[0-9] MiB free"));
    EXPECT_EQ(Velk({"ls"}).out, "");
    // The entire df text is compared, not just the free bytes, so the refusal must come before
    // anything that df reports is altered.
    EXPECT_EQ(Velk({"df", "--json"}).out, before);
}

TEST_F(FilesTest, FullDirectoryTakesWhatFits) {
    // 8 KiB blocks: a subdirectory holds 62 entries beside its links, the root 64, and
    // the media-wide allocation table 64 files and directories.
    MakePlayer("1x8");
    MakeFolder("Many");
    std::vector<std::string> loose{"put"};
    // The names run from f100.mp3 to f164.mp3. Many gets the first 63, one more than a
    // subdirectory can hold, so f162.mp3 is the one left out. All 65 go into the list for the
    // root, also one too many.
    for (int i = 0; i < 65; ++i) {
        const std::string name = "f" + std::to_string(100 + i) + ".mp3";
        if (i < 63) WriteFile("Many/" + name, "x");
        WriteFile(name, "y");
        loose.push_back(name);
    }
    loose.push_back("/");
    const Result folder = Velk({"put", "Many", "/"});
    EXPECT_EQ(folder.code, 2);
    EXPECT_THAT(folder.err, HasSubstr("the directory /Many is full"));
    EXPECT_THAT(folder.err, HasSubstr("f162.mp3 not copied"));
    EXPECT_EQ(Count(Velk({"ls", "/Many"}).out, "\n"), 62);

    // 63 of the 64 allocation slots are taken: one more file fits.
    const Result two = Velk({"put", "f100.mp3", "f101.mp3", "/"});
    // The directory Many and its 62 files hold 63 allocation slots, so f100.mp3 takes the last one
    // and f101.mp3 finds none, although the root directory still has free entries.
    EXPECT_EQ(two.code, 2);
    EXPECT_THAT(two.err, HasSubstr("no room for /f101.mp3: the player holds as many files and "
                                   "directories as it can (64 in all)"));

    // The old image is removed so that the root test starts with an empty player; otherwise the
    // allocation slots used by Many would run out before the root does.
    std::remove(image().c_str());
    MakePlayer("1x8");
    const Result root = Velk(loose);
    EXPECT_EQ(root.code, 2);
    // The 64 stored files exhaust the root and the allocation table at the same moment, and the
    // message expected is the one about the root.
    EXPECT_THAT(root.err, HasSubstr("the root directory of the player is full (64 entries)"));
    EXPECT_EQ(Count(Velk({"ls", "/"}).out, "\n"), 64);
}

TEST_F(FilesTest, FileLargerThanAChainIsRefused) {
    MakePlayer("1x128");
    // 80 MiB is over the limit of 19 x 256 x 16 KiB = 76 MiB but well within a 128 MB chip, so the
    // refusal can only come from the chain length and not from lack of space.
    WriteFile("huge.mp3", std::string(80 << 20, 'h'));
    const Result r = Velk({"put", "huge.mp3", "/"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("huge.mp3 is too large for the player: a file holds at most 19 "
                                 "runs of 256 blocks (76.0 MiB)"));
    EXPECT_EQ(Velk({"ls"}).out, "");
}

TEST_F(FilesTest, ReplaceOnlyOnYes) {
    struct Case {
        std::vector<std::string> flags;
        std::string input;
        bool replaced;
    };
    const std::vector<Case> cases{
        {{"-y"}, "", true},
        {{"--yes"}, "", true},
        {{"-n"}, "", false},
        {{}, "y\n", false},  // stdin is no terminal: No
    };
    // Every case starts from a fresh player holding the old content, and the image is deleted at
    // the end of the round for that reason.
    for (const Case& c : cases) {
        MakePlayer();
        WriteFile("a.mp3", "old content");
        ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
        WriteFile("a.mp3", "new content, longer");
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"put", "a.mp3", "/"});
        RunOptions options;
        options.input = c.input;
        const Result r = Velk(args, options);
        // Keeping the old file is a valid outcome and not an error, so the code is 0 in all cases
        // and only the content fetched back shows what happened.
        EXPECT_EQ(r.code, 0) << r.err;
        // The folder is reused between rounds. That is harmless because get replaces a host file
        // of the same name, so the content compared is from this round.
        MakeFolder("out");
        ASSERT_EQ(Velk({"get", "/a.mp3", "out"}).code, 0);
        EXPECT_EQ(ReadFile("out/a.mp3"), c.replaced ? "new content, longer" : "old content")
            << testing::PrintToString(c.flags);
        if (!c.replaced) {
            EXPECT_THAT(r.err, HasSubstr("kept /a.mp3 (not replaced)"));
        }
        // A replacement must not leave a second entry with the same name.
        EXPECT_EQ(Count(Velk({"ls"}).out, "\n"), 1);
        std::remove(image().c_str());
    }
}

TEST_F(FilesTest, ReplacingNeverLosesTheOldFileForNothing) {
    MakePlayer("1x4");
    // The three sizes are chosen around a 4 MB chip of 4194304 bytes. 3000000 fits; 4600000
    // exceeds the chip even when empty; 3500000 fits only if the old file's blocks are counted as
    // free, since the two together would need 6500000.
    WriteFile("a.mp3", Pattern(3000000, 5));
    ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
    // Too big even with the old file's blocks back: refused before the old one goes.
    WriteFile("a.mp3", Pattern(4600000, 6));
    const Result refused = Velk({"-y", "put", "a.mp3", "/"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err, HasSubstr("not enough space on the player"));
    EXPECT_THAT(Velk({"ls", "-l"}).out, HasSubstr("3000000"));
    // Fits once the old file's blocks are back.
    WriteFile("a.mp3", Pattern(3500000, 7));
    EXPECT_EQ(Velk({"-y", "put", "a.mp3", "/"}).code, 0);
    EXPECT_THAT(Velk({"ls", "-l"}).out, HasSubstr("3500000"));

    // A file never replaces a directory (which would take its whole tree).
    ASSERT_EQ(Velk({"mkdir", "/Music"}).code, 0);
    WriteFile("b.mp3", "b");
    ASSERT_EQ(Velk({"put", "b.mp3", "/Music"}).code, 0);
    // On the host this is a plain file with the same name as the player's directory. The -y below
    // answers the question about replacing files, but must not extend to a directory and the b.mp3
    // inside it.
    WriteFile("Music", "not a folder");
    const Result in_the_way = Velk({"-y", "put", "Music", "/"});
    EXPECT_EQ(in_the_way.code, 1);
    EXPECT_THAT(in_the_way.err, HasSubstr("/Music is a directory on the player"));
    EXPECT_EQ(Velk({"ls", "/Music"}).out, "b.mp3\n");
}

TEST_F(FilesTest, PutMergesIntoAnExistingDirectory) {
    MakePlayer();
    MakeAlbum();
    ASSERT_EQ(Velk({"put", "Album", "/"}).code, 0);
    WriteFile("Album/c.mp3", "third");
    // With -n the files already there are kept, yet c.mp3 is new and still goes on. It is listed
    // last because entries are added at the end and the directory is not sorted again.
    const Result again = Velk({"-n", "put", "Album", "/"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(Velk({"ls", "/Album"}).out, "a.mp3\nLive\nnotes.txt\nrec.pcm\nc.mp3\n");
}

TEST_F(FilesTest, RemoveFilesAndTrees) {
    MakePlayer();
    const std::string empty = Velk({"df", "--json"}).out;
    const long long free_when_empty = JsonNumber(empty, "free_bytes");
    MakeAlbum();
    // The same song goes on twice, inside Album and loose in the root, so that one case can remove
    // a single file and another the whole tree.
    ASSERT_EQ(Velk({"put", "Album", "Album/a.mp3", "/"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    // The rows run in this order on one player. The refused ones must leave everything in place,
    // the fourth removes /a.mp3 despite the missing path beside it, and the last takes the rest,
    // leaving the root empty.
    const std::vector<Case> cases{
        {{"rm", "/Album"}, 1, "/Album is a directory (use rm -r)"},
        {{"rm", "/"}, 1, "root directory is not removed"},
        {{"rm", "/nope"}, 1, "no such file or directory on the player: /nope"},
        {{"rm", "/a.mp3", "/nope"}, 2, "/nope"},
        {{"rm", "-r", "/Album"}, 0, ""},
    };
    for (const Case& c : cases) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
        // An empty message matches any text, so the successful rows check the exit code only.
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
    EXPECT_EQ(Velk({"ls"}).out, "");
    // Every block comes back (the counter is re-based by each write, so not compared).
    EXPECT_EQ(JsonNumber(Velk({"df", "--json"}).out, "free_bytes"), free_when_empty);
}

TEST_F(FilesTest, MakeDirectories) {
    MakePlayer();
    WriteFile("f.mp3", "f");
    ASSERT_EQ(Velk({"put", "f.mp3", "/"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    // Later rows rely on /A from the first: plain mkdir then refuses it, while -p accepts it and
    // goes on to create B and C beneath it. Without -p a missing parent is an error.
    const std::vector<Case> cases{
        {{"mkdir", "/A"}, 0, ""},
        {{"mkdir", "/A"}, 1, "/A exists"},
        {{"mkdir", "-p", "/A"}, 0, ""},
        {{"mkdir", "/X/Y"}, 1, "no such directory on the player: /X"},
        {{"mkdir", "-p", "/A/B/C"}, 0, ""},
        {{"mkdir", "/f.mp3"}, 1, "/f.mp3 is a file"},
        {{"mkdir", "/.dot"}, 0, ""},
        {{"mkdir", "/" + std::string(118, 'd')}, 1, "name too long"},
    };
    for (const Case& c : cases) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
    EXPECT_EQ(Velk({"ls", "-R", "/A"}).out, "/A:\nB\n\n/A/B:\nC\n\n/A/B/C:\n");
}

TEST_F(FilesTest, SeveralPathsInOneCommand) {
    MakePlayer();
    WriteFile("a.mp3", "aa");
    ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;
        const char* err;  // the whole of stderr
    };
    // The rows share one player. /D is made even though /A before it in the same command fails,
    // and the final rm proves it: it names all four directories and must print no error.
    const std::vector<Case> cases{
        {{"mkdir", "/A", "/B"}, 0, "", ""},
        {{"mkdir", "/C", "/A", "/D"}, 2, "", "velk: error: /A exists\n"},
        {{"mkdir", "/A", "/B"}, 1, "", "velk: error: /A exists\nvelk: error: /B exists\n"},
        {{"mkdir", "-p", "/A/x", "/B/y"}, 0, "", ""},
        // Files first, then each directory under its heading, as ls does.
        {{"ls", "/A", "/a.mp3", "/B"}, 0, "a.mp3\n\n/A:\nx\n\n/B:\ny\n", ""},
        {{"ls", "/A", "/nope"},
         2,
         "/A:\nx\n",
         "velk: error: no such file or directory on the player: /nope\n"},
        {{"ls", "/nope", "/gone"},
         1,
         "",
         "velk: error: no such file or directory on the player: /nope\n"
         "velk: error: no such file or directory on the player: /gone\n"},
        {{"du", "/a.mp3", "/A"}, 0, "2\t/a.mp3\n0\t/A\n", ""},
        {{"du", "/nope", "/a.mp3"},
         2,
         "2\t/a.mp3\n",
         "velk: error: no such file or directory on the player: /nope\n"},
        {{"du", "--json", "/a.mp3", "/A"},
         0,
         "[{\"path\":\"/a.mp3\",\"bytes\":2},{\"path\":\"/A\",\"bytes\":0}]\n",
         ""},
        {{"rm", "-r", "/A", "/B", "/C", "/D"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        // Whole texts are compared, so an extra warning or a changed order of errors fails the
        // test too.
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(Velk({"ls"}).out, "a.mp3\n");
}

TEST_F(FilesTest, ForcedRemoveAndRemoveEmptyDirectories) {
    MakePlayer();
    WriteFile("a.mp3", "aa");
    ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
    ASSERT_EQ(Velk({"mkdir", "-p", "/Full/In", "/Empty", "/Other"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err;  // the whole of stderr
    };
    // With -f a missing path is no error, even below a missing directory, but the other refusals
    // still stand. In the last rmdir row the order counts: /Full/In goes first, so /Full is empty
    // when its turn comes. The final row names one file twice; the second time it is already gone,
    // which -f accepts.
    const std::vector<Case> cases{
        {{"rm", "-f", "/nope", "/Nope/x"}, 0, ""},
        {{"rm", "-f", "/a.mp3/x"}, 1, "velk: error: /a.mp3 is not a directory\n"},
        {{"rm", "-f", "/Full"}, 1, "velk: error: /Full is a directory (use rm -r)\n"},
        {{"rm", "-f", "/"},
         1,
         "velk: error: the root directory is not removed (use velk format)\n"},
        {{"rmdir", "/Full"}, 1, "velk: error: /Full: directory not empty (use rm -r)\n"},
        {{"rmdir", "/a.mp3"}, 1, "velk: error: /a.mp3 is not a directory\n"},
        {{"rmdir", "/nope"}, 1, "velk: error: no such file or directory on the player: /nope\n"},
        {{"rmdir", "/"}, 1, "velk: error: the root directory is not removed (use velk format)\n"},
        {{"rmdir", "/Full/In", "/Full", "/nope", "/Empty"},
         2,
         "velk: error: no such file or directory on the player: /nope\n"},
        {{"rm", "-f", "/a.mp3", "/a.mp3"}, 0, ""},
    };
    for (const Case& c : cases) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    // /Other was named in no command and must survive them all.
    EXPECT_EQ(Velk({"ls"}).out, "Other\n");
}

TEST_F(FilesTest, RenameInPlace) {
    MakePlayer();
    WriteFile("song2.mp3", "2");
    WriteFile("song1.mp3", "1");
    // The sources are given in this order on purpose: entries are stored as named on the command
    // line, and a renamed entry keeps its place, so the final listing has first.mp3 second, where
    // song1.mp3 was.
    ASSERT_EQ(Velk({"put", "song2.mp3", "song1.mp3", "/"}).code, 0);
    ASSERT_EQ(Velk({"mkdir", "/D"}).code, 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    // The first row creates the name that the second runs into; mv refuses an existing target
    // instead of replacing it.
    const std::vector<Case> cases{
        {{"mv", "/song1.mp3", "first.mp3"}, 0, ""},
        {{"mv", "/song2.mp3", "first.mp3"}, 1, "/first.mp3 exists"},
        {{"mv", "/nope", "x"}, 1, "no such file or directory"},
        {{"mv", "/D", ".."}, 1, "'..' is the name of the player's link entries"},
        {{"mv", "/D", "Dir"}, 0, ""},
    };
    for (const Case& c : cases) {
        const Result r = Velk(c.args);
        EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
    // The whole name is matched: song2 kept its name when song1 was renamed.
    EXPECT_EQ(Velk({"ls"}).out, "song2.mp3\nfirst.mp3\nDir\n");
    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/first.mp3", "out"}).code, 0);
    // The content shows that the entry renamed was song1.mp3 and that its data stayed with it.
    EXPECT_EQ(ReadFile("out/first.mp3"), "1");
}

}  // namespace
}  // namespace velk::cli_test
