// The stored (playing) order of a folder's entries.
#include "core/natural_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using velk::cli::NaturalLess;

struct OrderCase {
    const char* what;
    // Serves as both input and answer: the test shuffles this list and must get it back, so names
    // that tie naturally have to stand here in their bytewise order, as "01 a.mp3" before "1
    // a.mp3".
    std::vector<std::string> expected;  // already in natural order
};

class NaturalOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(NaturalOrder, SortsShuffledNamesIntoTheExpectedOrder) {
    const auto& expected = GetParam().expected;
    // Reversed, then rotated by half, so the shuffle is the same on each run: names 1 to 6 become
    // 6 5 4 3 2 1, then 3 2 1 6 5 4.
    std::vector<std::string> names(expected.rbegin(), expected.rend());
    std::rotate(names.begin(), names.begin() + static_cast<long>(names.size() / 2), names.end());
    std::sort(names.begin(), names.end(), NaturalLess);
    EXPECT_EQ(names, expected);
}

// Tests are named by index because gtest names allow no spaces, which the case descriptions hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, NaturalOrder,
    ::testing::Values(
        OrderCase{"tracks", {"1 a.mp3", "2 b.mp3", "9 c.mp3", "10 d.mp3", "11 e.mp3", "15 f.mp3"}},
        OrderCase{"leading zeros level with plain numbers",
                  {"01 a.mp3", "1 a.mp3", "02 b.mp3", "3 c.mp3", "010 d.mp3", "10 d.mp3"}},
        OrderCase{"case folded, then bytewise", {"Abc", "abc", "abd", "B", "b"}},
        OrderCase{"numbers inside names", {"disc1 track2", "disc1 track10", "disc2 track1"}},
        OrderCase{"numbers longer than any integer",
                  {"99999999999999999999", "100000000000000000000"}},
        OrderCase{"prefix first", {"a", "a1", "a2", "ab"}},
        OrderCase{"bytes above ASCII after it", {"z", "\xc3\xa9t\xc3\xa9", "\xe5\x9d\x82"}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(NaturalOrderRelation, IsStrictForEqualAndTiedNames) {
    // std::sort requires a strict order; a comparison that is true for equal names makes its
    // behaviour undefined.
    EXPECT_FALSE(NaturalLess("a", "a"));
    EXPECT_FALSE(NaturalLess("", ""));
    EXPECT_TRUE(NaturalLess("", "a"));
    // Tied naturally, so bytewise decides, and one way only.
    EXPECT_NE(NaturalLess("01", "1"), NaturalLess("1", "01"));
    // Passes only if exactly one direction is true; which one is pinned by "Abc" before "abc" in
    // the cases above.
    EXPECT_NE(NaturalLess("A", "a"), NaturalLess("a", "A"));
}

}  // namespace
