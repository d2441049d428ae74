// Names through the mount: shown and back without loss, and the kind an interim
// name gives a file.
#include <gtest/gtest.h>

#include <string>

#include "mount/mount_names.h"

namespace velk::mount {
namespace {

TEST(MountNames, ShownNamesComeBackAsTheyWere) {
    struct Case {
        std::string player;
        std::string shown;
    };
    const Case cases[] = {
        {"song.mp3", "song.mp3"},  {"AC\\DC.mp3", "AC\\DC.mp3"},  // a lone backslash stays
        {"a/b", "a\\x2Fb"},        {"/", "\\x2F"},
        {"x\\x2Fy", "x\\x5Cx2Fy"},  // a literal escape is escaped itself
        {"x\\x5C", "x\\x5Cx5C"},   {"\\\\x2F", "\\\\x5Cx2F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Shown(c.player), c.shown) << c.player;
        EXPECT_EQ(Unshown(c.shown), c.player) << c.shown;
        EXPECT_EQ(Shown(Unshown(c.shown)), c.shown) << c.shown;
    }
}

TEST(MountNames, NewNamesThePlayerCannotHoldAreRefused) {
    EXPECT_EQ(CheckNewName(std::string(117, 'a')), 0);
    EXPECT_EQ(CheckNewName(std::string(118, 'a')), ENAMETOOLONG);
    EXPECT_EQ(CheckNewName("\xE5name"), 0);  // stored with 0x05 in its place
    EXPECT_EQ(CheckNewName("\u5742\u672C\u9F8D\u4E00"), 0);
    EXPECT_EQ(CheckNewName("\x05name"), EINVAL);  // it would read back as 0xE5
    EXPECT_EQ(CheckNewName(".hidden"), 0);
}

TEST(MountNames, InterimNamesKeepTheWritersKindAndAvoidTakenNames) {
    for (const char* name :
         {"voice.pcm", "x.PCM.txt", "interview.pcm.mp3", "odd.pcm.txt", "song.Mp3", "notes.txt"}) {
        const std::string interim = InterimName(name, [](const std::string&) { return false; });
        EXPECT_EQ(NameKindOf(interim), NameKindOf(name)) << name;
        EXPECT_LT(interim.size(), kMaxNameBytes);
    }
    const std::string taken = InterimCandidate("a.mp3", 0);
    EXPECT_NE(InterimName("a.mp3", [&](const std::string& n) { return n == taken; }), taken);
}

}  // namespace
}  // namespace velk::mount
