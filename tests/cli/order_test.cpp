// The order of a player directory, which is its playing order: put stores a folder in
// natural order, sort reorders directories in place, --by track reads the MP3 tags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kLame = "/usr/bin/lame";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// A WAV file of seconds of silence, 16-bit mono.
std::string SilentWav(int seconds, int rate) {
    const std::uint32_t data = static_cast<std::uint32_t>(seconds * rate * 2);
    std::string wav;
    const auto le = [&wav](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    wav += "RIFF";
    le(36 + data, 4);
    wav += "WAVEfmt ";
    le(16, 4);
    le(1, 2);  // PCM
    le(1, 2);  // mono
    le(static_cast<std::uint32_t>(rate), 4);
    le(static_cast<std::uint32_t>(rate * 2), 4);
    le(2, 2);
    le(16, 2);
    wav += "data";
    le(data, 4);
    wav.append(data, '\0');
    return wav;
}

class OrderTest : public CliTest {
  protected:
    std::vector<std::string> Listed(const std::string& path) {
        const Result r = Velk({"ls", path});
        EXPECT_EQ(r.code, 0) << r.err;
        return Lines(r.out);
    }

    // An MP3 file made by lame with these tag options (--tt, --tn, --tv TPOS=...).
    void Mp3(const std::string& relative, const std::vector<std::string>& tags, int seconds = 1,
             const std::string& bitrate = "32") {
        if (!Exists("silence" + std::to_string(seconds) + ".wav")) {
            WriteFile("silence" + std::to_string(seconds) + ".wav", SilentWav(seconds, 32000));
        }
        std::vector<std::string> args{"--quiet", "-m", "m", "-b", bitrate};
        args.insert(args.end(), tags.begin(), tags.end());
        args.push_back(Path("silence" + std::to_string(seconds) + ".wav"));
        args.push_back(Path(relative));
        const Result r = RunProgram(kLame, args);
        ASSERT_EQ(r.code, 0) << r.err;
    }

    static bool HaveLame() { return access(kLame, X_OK) == 0; }
};

TEST_F(OrderTest, PutStoresAFolderInNaturalOrderGroupedAsAsked) {
    MakePlayer();
    MakeFolder("Album/CD2");
    MakeFolder("Album/cd10");
    for (const char* name : {"10 j.mp3", "2 b.mp3", "01 a.mp3", "11 k.mp3", "Bonus.mp3"}) {
        WriteFile(std::string("Album/") + name, "x");
    }
    const struct {
        const char* flag;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {"01 a.mp3", "2 b.mp3", "10 j.mp3", "11 k.mp3", "Bonus.mp3", "CD2", "cd10"}},
        {"--dirs-first",
         {"CD2", "cd10", "01 a.mp3", "2 b.mp3", "10 j.mp3", "11 k.mp3", "Bonus.mp3"}},
        {"--files-first",
         {"01 a.mp3", "2 b.mp3", "10 j.mp3", "11 k.mp3", "Bonus.mp3", "CD2", "cd10"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string into = "/p" + std::to_string(n++);
        ASSERT_EQ(Velk({"mkdir", into}).code, 0);
        std::vector<std::string> args{"put", "Album", into};
        if (*c.flag != '\0') args.insert(args.begin() + 1, c.flag);
        const Result r = Velk(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Listed(into + "/Album"), c.expected) << c.flag;
    }
    // "Bonus.mp3" before "CD2" only when folders and files mix; a mixed order is the default.
    EXPECT_NE(cases[0].expected, cases[1].expected);
}

TEST_F(OrderTest, PathsNamedKeepTheOrderGiven) {
    MakePlayer();
    for (const char* name : {"b.mp3", "a.mp3", "10.mp3", "2.mp3"}) WriteFile(name, "x");
    ASSERT_EQ(Velk({"put", "b.mp3", "a.mp3", "10.mp3", "2.mp3", "/"}).code, 0);
    EXPECT_EQ(Listed("/"), (std::vector<std::string>{"b.mp3", "a.mp3", "10.mp3", "2.mp3"}));
    EXPECT_EQ(Velk({"put", "--dirs-first", "--files-first", "a.mp3", "/"}).code, 64);
}

class SortTest : public OrderTest {
  protected:
    // /A: "10.mp3" (300 bytes), "9.mp3" (5), "B.mp3" (40), "a.mp3" (20), Sub/{2, 1}, in that
    // table order (named one by one).
    void MakeUnsorted() {
        MakePlayer();
        WriteFile("10.mp3", std::string(300, 'a'));
        WriteFile("9.mp3", std::string(5, 'b'));
        WriteFile("B.mp3", std::string(40, 'c'));
        WriteFile("a.mp3", std::string(20, 'd'));
        WriteFile("2", "e");
        WriteFile("1", "f");
        ASSERT_EQ(Velk({"mkdir", "-p", "/A/Sub"}).code, 0);
        ASSERT_EQ(Velk({"put", "2", "1", "/A/Sub"}).code, 0);
        ASSERT_EQ(Velk({"put", "10.mp3", "9.mp3", "B.mp3", "a.mp3", "/A"}).code, 0);
        ASSERT_EQ(Listed("/A"),
                  (std::vector<std::string>{"Sub", "10.mp3", "9.mp3", "B.mp3", "a.mp3"}));
    }
};

TEST_F(SortTest, EachOrderAndDirection) {
    MakeUnsorted();
    const struct {
        std::vector<std::string> flags;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {"9.mp3", "10.mp3", "a.mp3", "B.mp3", "Sub"}},
        {{"--by", "natural", "-r"}, {"Sub", "B.mp3", "a.mp3", "10.mp3", "9.mp3"}},
        {{"--by", "name"}, {"10.mp3", "9.mp3", "B.mp3", "Sub", "a.mp3"}},
        // The directory's size is 0.
        {{"--by", "size"}, {"Sub", "9.mp3", "a.mp3", "B.mp3", "10.mp3"}},
        {{"--by", "size", "-r", "--files-first"}, {"10.mp3", "B.mp3", "a.mp3", "9.mp3", "Sub"}},
        {{"--dirs-first"}, {"Sub", "9.mp3", "10.mp3", "a.mp3", "B.mp3"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"sort", "/A"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const Result r = Velk(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(Listed("/A"), c.expected) << testing::PrintToString(c.flags);
    }
    // Only the order changed: every file comes back as it went on.
    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/A", "out"}).code, 0);
    EXPECT_EQ(ReadFile("out/A/10.mp3"), ReadFile("10.mp3"));
    EXPECT_EQ(ReadFile("out/A/a.mp3"), ReadFile("a.mp3"));
    EXPECT_EQ(ReadFile("out/A/Sub/1"), "f");
}

TEST_F(SortTest, ByTimeOldestFirst) {
    MakePlayer();
    const struct {
        const char* name;
        time_t when;
    } files[] = {{"new.mp3", 1700000000}, {"old.mp3", 1500000000}, {"mid.mp3", 1600000000}};
    for (const auto& f : files) {
        WriteFile(f.name, "x");
        const utimbuf times{f.when, f.when};
        ASSERT_EQ(utime(Path(f.name).c_str(), &times), 0);
    }
    ASSERT_EQ(Velk({"put", "new.mp3", "old.mp3", "mid.mp3", "/"}).code, 0);
    ASSERT_EQ(Velk({"sort", "--by", "time", "/"}).code, 0);
    EXPECT_EQ(Listed("/"), (std::vector<std::string>{"old.mp3", "mid.mp3", "new.mp3"}));
}

TEST_F(SortTest, DryRunPrintsTheNewOrderOfEachDirectoryAndChangesNothing) {
    MakeUnsorted();
    const Result r = Velk({"sort", "-R", "--dry-run", "/A"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "/A:\n9.mp3\n10.mp3\na.mp3\nB.mp3\nSub\n\n/A/Sub:\n1\n2\n");
    EXPECT_EQ(Listed("/A"), (std::vector<std::string>{"Sub", "10.mp3", "9.mp3", "B.mp3", "a.mp3"}));
    EXPECT_EQ(Listed("/A/Sub"), (std::vector<std::string>{"2", "1"}));
}

// Only the tables are written: one erase per directory sorted, none for a directory
// already in order, and no data block read or written.
TEST_F(SortTest, RecursiveSortRewritesOneTablePerDirectoryAndNothingElse) {
    MakeUnsorted();
    Result r = Velk({"--meter", "sort", "-R", "/"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JsonNumber(Lines(r.err).back(), "erases"), 2) << r.err;  // /A and /A/Sub
    EXPECT_EQ(JsonNumber(Lines(r.err).back(), "page_programs"), 2 * 32) << r.err;
    EXPECT_EQ(Listed("/A/Sub"), (std::vector<std::string>{"1", "2"}));
    EXPECT_THAT(r.err, HasSubstr("sorted /A/Sub (2 entries)"));

    r = Velk({"--meter", "sort", "-R", "/"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(JsonNumber(Lines(r.err).back(), "erases"), 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("/A: already in order"));
}

TEST_F(SortTest, WhatIsNotADirectoryIsRefusedAndTheRestSorted) {
    MakeUnsorted();
    const Result r = Velk({"sort", "/A/a.mp3", "/nowhere", "/A/Sub"});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("/A/a.mp3 is not a directory"));
    EXPECT_THAT(r.err, HasSubstr("no such file or directory on the player: /nowhere"));
    EXPECT_EQ(Listed("/A/Sub"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Velk({"sort", "--by", "colour", "/A"}).code, 64);
    EXPECT_EQ(Velk({"sort", "--dirs-first", "--files-first", "/A"}).code, 64);
}

// Tagged files whose names say nothing of their order: disc, then track, from the ID3v2
// tag, else the ID3v1 track; files without a track after them, in natural order.
TEST_F(SortTest, ByTrackReadsDiscAndTrackFromTheTags) {
    if (!HaveLame()) GTEST_SKIP() << "lame is not installed";
    MakePlayer();
    MakeFolder("Tagged");
    Mp3("Tagged/delta.mp3", {"--tt", "Delta", "--tn", "1", "--tv", "TPOS=2/2"});
    Mp3("Tagged/alpha.mp3", {"--tt", "Alpha", "--tn", "2/9", "--tv", "TPOS=1/2"});
    Mp3("Tagged/echo.mp3", {"--tt", "Echo", "--tn", "1", "--tv", "TPOS=1/2"});
    Mp3("Tagged/charlie.mp3", {"--tt", "Charlie", "--tn", "3", "--id3v1-only"});
    Mp3("Tagged/bravo.mp3", {});
    WriteFile("Tagged/notes.txt", "1");
    ASSERT_EQ(Velk({"put", "Tagged", "/"}).code, 0);
    ASSERT_EQ(Velk({"sort", "--by", "track", "/Tagged"}).code, 0);
    // charlie names no disc: the first disc, after its track 2.
    EXPECT_EQ(Listed("/Tagged"), (std::vector<std::string>{"echo.mp3", "alpha.mp3", "charlie.mp3",
                                                           "delta.mp3", "bravo.mp3", "notes.txt"}));
}

// sync --by track reads the host files' tags, so a new folder is stored in track order.
TEST_F(SortTest, SyncByTrackStoresInTheOrderOfTheHostFilesTags) {
    if (!HaveLame()) GTEST_SKIP() << "lame is not installed";
    MakePlayer();
    MakeFolder("Tagged/Extra");
    Mp3("Tagged/delta.mp3", {"--tt", "Delta", "--tn", "1", "--tv", "TPOS=2/2"});
    Mp3("Tagged/alpha.mp3", {"--tt", "Alpha", "--tn", "2/9", "--tv", "TPOS=1/2"});
    Mp3("Tagged/echo.mp3", {"--tt", "Echo", "--tn", "1", "--tv", "TPOS=1/2"});
    Mp3("Tagged/charlie.mp3", {"--tt", "Charlie", "--tn", "3", "--id3v1-only"});
    Mp3("Tagged/bravo.mp3", {});
    WriteFile("Tagged/notes.txt", "1");
    const Result r = Velk({"sync", "--by", "track", "Tagged", "/Tagged"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Listed("/Tagged"),
              (std::vector<std::string>{"echo.mp3", "alpha.mp3", "charlie.mp3", "delta.mp3",
                                        "bravo.mp3", "Extra", "notes.txt"}));
}

TEST_F(SortTest, LsShowsTheTags) {
    if (!HaveLame()) GTEST_SKIP() << "lame is not installed";
    MakePlayer();
    MakeFolder("T");
    Mp3("T/song.mp3",
        {"--tt", "Song", "--ta", "Artist", "--tl", "Album", "--tn", "4/12", "--tv", "TPOS=2"});
    Mp3("T/old.mp3", {"--tt", "Old", "--ta", "Them", "--tn", "7", "--id3v1-only"});
    Mp3("T/bare.mp3", {});
    ASSERT_EQ(Velk({"put", "T", "/"}).code, 0);
    Result r = Velk({"ls", "-l", "--tags", "/T"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_THAT(lines[0], ::testing::EndsWith("bare.mp3"));
    EXPECT_THAT(lines[1],
                ::testing::EndsWith("old.mp3  [artist: Them; album: ; title: Old; track: 7]"));
    EXPECT_THAT(lines[2], ::testing::EndsWith("song.mp3  [artist: Artist; album: Album; title: "
                                              "Song; track: 4 (disc 2)]"));
    r = Velk({"ls", "--json", "--tags", "/T/song.mp3"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"tags\":{\"artist\":\"Artist\",\"album\":\"Album\",\"title\":"
                                 "\"Song\",\"track\":4,\"disc\":2}"));
    r = Velk({"ls", "--json", "--tags", "/T/bare.mp3"});
    EXPECT_THAT(r.out, HasSubstr("\"tags\":null"));
    // Without --tags nothing is read for them.
    EXPECT_THAT(Velk({"ls", "--json", "/T"}).out, ::testing::Not(HasSubstr("tags")));
}

// The tags of a 4 MiB file cost its first and its last block, not the audio between.
TEST_F(SortTest, ReadingTheTagsOfALargeFileReadsOnlyAFewBlocks) {
    if (!HaveLame()) GTEST_SKIP() << "lame is not installed";
    MakePlayer();
    MakeFolder("Big");
    Mp3("Big/big.mp3", {"--tt", "Big", "--tn", "3"}, 105, "320");
    struct stat st {};
    ASSERT_EQ(stat(Path("Big/big.mp3").c_str(), &st), 0);
    ASSERT_GT(st.st_size, 4 << 20);
    ASSERT_EQ(Velk({"put", "Big", "/"}).code, 0);
    const Result plain = Velk({"--meter", "ls", "-l", "/Big"});
    const Result tags = Velk({"--meter", "ls", "-l", "--tags", "/Big"});
    ASSERT_EQ(tags.code, 0) << tags.err;
    EXPECT_THAT(tags.out, HasSubstr("title: Big; track: 3"));
    const long long extra = JsonNumber(Lines(tags.err).back(), "page_reads") -
                            JsonNumber(Lines(plain.err).back(), "page_reads");
    // 32 pages a block on this player; the file spans over 250 blocks.
    EXPECT_GT(extra, 0);
    EXPECT_LE(extra, 6 * 32) << tags.err;
}

// Files named .mp3 that are not what they say: each is listed, without tags, and one that
// sends the tag reader looking through it costs a bounded read, not the whole file.
TEST_F(SortTest, FilesThatAreNotMp3sAreListedAndCostABoundedRead) {
    MakePlayer();
    MakeFolder("H");
    const std::string id3v24 = std::string("ID3\x04\x00\x00", 6);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"noise.mp3", Pattern(3000000, 7)},
        {"huge tag.mp3", id3v24 + std::string("\x7f\x7f\x7f\x7f", 4) + Pattern(2000000, 8)},
        {"cut tag.mp3", id3v24 + std::string("\x00\x00\x02\x00TRCK\x00\x00\x00\xff", 12)},
        {"empty.mp3", ""},
    };
    for (const auto& c : cases) WriteFile(std::string("H/") + c.name, c.bytes);
    ASSERT_EQ(Velk({"put", "H", "/"}).code, 0);
    for (const auto& c : cases) {
        const std::string path = std::string("/H/") + c.name;
        const Result plain = Velk({"--meter", "ls", "-l", path});
        const Result tags = Velk({"--meter", "ls", "-l", "--tags", path});
        ASSERT_EQ(tags.code, 0) << c.name << tags.err;
        EXPECT_THAT(tags.out, ::testing::EndsWith(std::string(c.name) + "\n")) << c.name;
        const long long extra = JsonNumber(Lines(tags.err).back(), "page_reads") -
                                JsonNumber(Lines(plain.err).back(), "page_reads");
        // 1 MiB is 64 blocks of 32 pages; a few more for the tail and the volume's figures.
        EXPECT_LE(extra, (64 + 4) * 32) << c.name;
    }
    ASSERT_EQ(Velk({"sort", "--by", "track", "/H"}).code, 0);
    EXPECT_EQ(Listed("/H"),
              (std::vector<std::string>{"cut tag.mp3", "empty.mp3", "huge tag.mp3", "noise.mp3"}));
}

}  // namespace
}  // namespace velk::cli_test
