/*
 * Pins the rules that turn host names into player names and back, and the PCM size that goes with
 * them. A long host name is cut to the 117-byte name field, its kind is judged from those bytes
 * alone, and a leading 0xE5 is swapped for 0x05 when stored and restored when read. Names coming
 * from the player are checked before they may become host files. The tests are tables of inputs
 * and results and share no state.
 */
#include "fileops/names.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/stored_name.h"

namespace velk {
namespace {

// From 117 bytes on, the name becomes its first 113 bytes plus the four of .MP3, 117 again. A name
// of 116 bytes stays whole.
TEST(StoredName, ShortNamesStayLongNamesAreCutAndEndInMp3) {
    struct Case {
        std::size_t length;
        std::string expected_tail;
        std::size_t expected_length;
    };
    const Case cases[] = {
        {1, "a", 1},
        {116, "a", 116},
        {117, "a.MP3", 117},  // 117 bytes already take the cut
        {150, "a.MP3", 117},
    };
    for (const auto& c : cases) {
        const std::string host(c.length, 'a');
        const NameField field = StoredName(host);
        const std::string_view name = FieldName(field);
        EXPECT_EQ(name.size(), c.expected_length) << c.length;
        EXPECT_TRUE(name.ends_with(c.expected_tail)) << c.length;
    }
    // A 150-character name keeps its first 113 characters.
    std::string host;
    // The names above consist of one letter and cannot show which part was kept. Cycling through
    // the alphabet makes a shifted or wrongly sized cut visible.
    for (int i = 0; i < 150; ++i) host += static_cast<char>('A' + i % 26);
    EXPECT_EQ(FieldName(StoredName(host)), host.substr(0, 113) + ".MP3");
}

// The byte 0xE4 passes through unchanged, and a 200-byte text keeps its length: the name field's
// limit does not apply here.
TEST(UpperAscii, OnlyAsciiLettersChange) {
    EXPECT_EQ(UpperAscii("Song.pcm"), "SONG.PCM");
    EXPECT_EQ(UpperAscii("\xe4x-1_y.Mp3"), "\xe4X-1_Y.MP3");
    EXPECT_EQ(UpperAscii(std::string(200, 'q')), std::string(200, 'Q'));
}

// The tag may stand anywhere in the name and in any case, and PCM wins when both tags occur, as in
// x.mp3.pcm. With 113 letters before it, .pcm ends exactly on byte 117; with 114 its last letter
// falls outside and the name counts as Other.
TEST(Kinds, TheWritersTestByName) {
    // The writer looks at the name field's 117 bytes only: a tag that ends past them
    // does not count.
    const std::pair<std::string, NameKind> writer[] = {
        {"a.pcm", NameKind::Pcm},
        {"a.Pcm", NameKind::Pcm},
        {"x.PCM.txt", NameKind::Pcm},
        {"x.mp3.pcm", NameKind::Pcm},
        {"song.mp3", NameKind::Mp3},
        {"notes.txt", NameKind::Other},
        {"", NameKind::Other},
        {std::string(113, 'q') + ".pcm", NameKind::Pcm},
        {std::string(114, 'q') + ".pcm", NameKind::Other},
        {std::string(114, 'q') + ".mp3", NameKind::Other},
    };
    for (const auto& [name, kind] : writer) {
        EXPECT_EQ(NameKindOf(name), kind) << name.size() << " " << name.substr(0, 12);
    }
}

// Each 512-byte page carries 504 host bytes, and a started page counts in full: 8064 bytes fill 16
// pages, 8192 bytes, while one more byte takes a 17th and gives 8704.
TEST(PackedPcmSize, WholePagesOf504) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0}, {1, 512}, {504, 512}, {505, 1024}, {1008, 1024}, {8064, 8192}, {8065, 8704}};
    for (const auto& [host, packed] : cases) EXPECT_EQ(PackedPcmSize(host), packed) << host;
}

// A POSIX host takes every name but the link names and those holding '/' (or NUL);
// Windows refuses what it cannot name, or what would lead out of the folder there.
TEST(HostNames, PlayerNamesThatWouldLeaveTheTargetFolderAreRefused) {
    // The backslash, the drive colon and the control characters are ordinary name bytes on POSIX,
    // so the expected answer in those rows depends on the platform the test is built for.
    constexpr bool kPosix = platform::kPathSeparator == '/';
    const std::pair<std::string, bool> cases[] = {
        {"song.mp3", true},
        {".hidden", true},
        {"a b", true},
        {"\xe4\xf6", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"../x", false},
        {std::string("a\0b", 3), false},
        {"a\\b", kPosix},
        {"C:x", kPosix},
        {std::string("a\nb"), kPosix},
        {"tab\t", kPosix},
        {"del\x7f", kPosix},
    };
    // The name with a NUL is built with an explicit length of 3, since a plain literal would end
    // at the NUL and test only "a".
    for (const auto& [name, safe] : cases) EXPECT_EQ(IsSafeHostName(name), safe) << name;
}

// A first byte 0xE5 is stored as 0x05, so 0x05 cannot stand for itself.
TEST(StorableNames, EmptyAndEscapeMarkedNamesCannotStandInATable) {
    EXPECT_TRUE(IsStorableName("a"));
    EXPECT_TRUE(IsStorableName("\xe5x"));
    EXPECT_TRUE(IsStorableName("a\x05"));
    EXPECT_FALSE(IsStorableName(""));
    EXPECT_FALSE(IsStorableName("\x05x"));
}

// Only the first byte is special: 0xE5 0xE5 is stored as 0x05 0xE5. The way back is unambiguous
// because IsStorableName refuses host names that begin with 0x05.
TEST(StoredNames, OnlyTheFirstByteIsEscapedAndReadsBack) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xe5x", "\x05x"},       {"\xe5", "\x05"}, {"x\xe5", "x\xe5"},
        {"\xe5\xe5", "\x05\xe5"}, {"a", "a"},       {"", ""},
    };
    for (const auto& [host, stored] : cases) {
        std::string slot = host;
        // front() on an empty string is undefined, so the empty case skips the escape.
        if (!slot.empty()) slot.front() = StoredFirstByte(slot.front());
        EXPECT_EQ(slot, stored) << host;
        EXPECT_EQ(HostNameOf(stored), host) << host;
    }
}

// The separator stays with the folder, so folder and name joined give the path back. A bare name
// has an empty folder, and a path ending in a separator has an empty name.
TEST(SplitHostPath, AtTheLastSeparator) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    const Case cases[] = {
        {"/music/a/song.mp3", "/music/a/", "song.mp3"},
        {"song.mp3", "", "song.mp3"},
        {"/song.mp3", "/", "song.mp3"},
        {"dir/", "dir/", ""},
    };
    for (const auto& c : cases) {
        const HostPathParts parts = SplitHostPath(c.path);
        EXPECT_EQ(parts.folder, c.folder) << c.path;
        EXPECT_EQ(parts.name, c.name) << c.path;
    }
}

}  // namespace
}  // namespace velk
