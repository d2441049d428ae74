// One name against one step of a pattern.
#include <gtest/gtest.h>

#include <string>

#include "core/player_glob.h"

namespace velk::cli {
namespace {

TEST(PlayerGlob, MatchesNamesAsAShellDoes) {
    struct Case {
        const char* pattern;
        std::string name;
        bool matches;
    };
    const std::vector<Case> cases{
        {"*", "a.mp3", true},
        {"*", "", true},
        {"*.mp3", "a.mp3", true},
        {"*.mp3", "a.mp3.txt", false},
        {"*.mp3", "a.MP3", false},  // names are case-sensitive
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"?", "\xC3\xA9", true},  // one character of two bytes
        {"??", "\xC3\xA9", false},
        {"?", "\xFF", true},  // a byte that is not UTF-8 is one character
        {"[a-c]*", "b1", true},
        {"[a-c]*", "d1", false},
        {"[!a-c]*", "d1", true},
        {"[^a-c]*", "a1", false},
        {"[]x]", "]", true},
        {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},  // a range of two-byte characters
        {"[abc", "[abc", true},                     // not closed: '[' is itself
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\[x]", "[x]", true},
        {"*", ".hidden", false},  // as a shell, a leading '.' is matched only by a '.'
        {".*", ".hidden", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchName(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
    }
}

TEST(PlayerGlob, APathIsAPatternWhenItHoldsAWildcard) {
    EXPECT_FALSE(HasWildcard("/Music/a.mp3"));
    EXPECT_FALSE(HasWildcard("/back\\slash"));
    EXPECT_TRUE(HasWildcard("/Music/*.mp3"));
    EXPECT_TRUE(HasWildcard("/M?sic/a.mp3"));
    EXPECT_TRUE(HasWildcard("/Music/\\[x].mp3"));
}

}  // namespace
}  // namespace velk::cli
