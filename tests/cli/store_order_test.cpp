// The order put stores a folder in and sort puts a directory in.
#include "core/store_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velk::cli::Grouping;
using velk::cli::OrderItem;
using velk::cli::OrderRule;
using velk::cli::StoreOrder;

// "d:" marks a directory.
std::vector<std::string> Ordered(const std::vector<std::string>& given, const OrderRule& rule) {
    // All names are stored before the first item is built, and they outlive the StoreOrder call,
    // so an item's name stays valid even if it only refers to the string.
    std::vector<std::string> names;
    std::vector<OrderItem> items;
    for (const std::string& g : given) names.push_back(g.rfind("d:", 0) == 0 ? g.substr(2) : g);
    for (std::size_t i = 0; i < given.size(); ++i) {
        items.push_back({names[i], given[i].rfind("d:", 0) == 0});
    }
    std::vector<std::string> out;
    // StoreOrder returns positions, not names. Mapping them back to the given strings keeps the
    // "d:" mark, so the expected lists also show which entries are directories.
    for (const std::size_t i : StoreOrder(items, rule)) out.push_back(given[i]);
    return out;
}

OrderRule Rule(Grouping grouping, bool reverse = false) {
    OrderRule rule;
    rule.grouping = grouping;
    rule.reverse = reverse;
    return rule;
}

TEST(StoreOrder, GroupsAndDirections) {
    // The names need both number-aware and case-blind comparison: 2 goes before 10, and CD2 before
    // cd10. Since digits sort ahead of letters, Mixed and FilesFirst give the same result here.
    const std::vector<std::string> given{"10 x.mp3", "d:CD2",   "2 y.mp3",
                                         "d:cd10",   "1 z.mp3", "d:Art"};
    const struct {
        const char* what;
        OrderRule rule;
        std::vector<std::string> expected;
    } cases[] = {
        {"folders among the files",
         Rule(Grouping::Mixed),
         {"1 z.mp3", "2 y.mp3", "10 x.mp3", "d:Art", "d:CD2", "d:cd10"}},
        {"folders first",
         Rule(Grouping::DirsFirst),
         {"d:Art", "d:CD2", "d:cd10", "1 z.mp3", "2 y.mp3", "10 x.mp3"}},
        {"files first",
         Rule(Grouping::FilesFirst),
         {"1 z.mp3", "2 y.mp3", "10 x.mp3", "d:Art", "d:CD2", "d:cd10"}},
        {"reversed, folders still first",
         Rule(Grouping::DirsFirst, true),
         {"d:cd10", "d:CD2", "d:Art", "10 x.mp3", "2 y.mp3", "1 z.mp3"}},
        {"reversed among the files",
         Rule(Grouping::Mixed, true),
         {"d:cd10", "d:CD2", "d:Art", "10 x.mp3", "2 y.mp3", "1 z.mp3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Ordered(given, c.rule), c.expected) << c.what;
}

// A key decides first; what it leaves equal goes in natural order (reversed with it).
TEST(StoreOrder, AKeyWithTiesFallsBackToNaturalOrder) {
    const std::vector<std::string> given{"b10", "b2", "a", "c"};
    const std::vector<int> key{1, 1, 2, 0};
    OrderRule rule;
    // The key compares positions in the given list. The values are b10=1, b2=1, a=2 and c=0, so c
    // leads, a ends, and the tie at 1 is settled by 2 before 10.
    rule.key = [&](std::size_t a, std::size_t b) { return key[a] < key[b]; };
    EXPECT_EQ(Ordered(given, rule), (std::vector<std::string>{"c", "b2", "b10", "a"}));
    rule.reverse = true;
    EXPECT_EQ(Ordered(given, rule), (std::vector<std::string>{"a", "b10", "b2", "c"}));
}

TEST(StoreOrder, TheSameNameTwiceKeepsItsGivenOrder) {
    // A file and a directory named x compare equal here, so position 0 stays ahead of position 2,
    // while a moves to the front.
    std::vector<OrderItem> items{{"x", false}, {"a", false}, {"x", true}};
    EXPECT_EQ(StoreOrder(items), (std::vector<std::size_t>{1, 0, 2}));
    EXPECT_TRUE(StoreOrder({}).empty());
}

}  // namespace
