// What sync decides in one folder, without a player: the comparable size and date, the
// steps and their order.
#include "core/sync_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velk::cli::HostItem;
using velk::cli::PlanFolder;
using velk::cli::PlayerItem;
using velk::cli::SameFile;
using velk::cli::SyncAction;

constexpr std::int64_t kWhen = 1614834368;  // 2021-03-04 05:06:08 UTC, an even second

TEST(SyncCompare, WhatIsComparableDecides) {
    struct Case {
        const char* what;
        HostItem host;
        PlayerItem player;
        bool same;
    };
    const Case cases[] = {
        {"equal", {"a.mp3", false, 100, kWhen}, {"a.mp3", false, 100, kWhen}, true},
        {"odd host second, kept as the even one below",
         {"a.mp3", false, 100, kWhen + 1},
         {"a.mp3", false, 100, kWhen},
         true},
        {"two seconds apart",
         {"a.mp3", false, 100, kWhen + 2},
         {"a.mp3", false, 100, kWhen},
         false},
        {"player later than the host",
         {"a.mp3", false, 100, kWhen},
         {"a.mp3", false, 100, kWhen + 2},
         false},
        {"an hour apart (no daylight-saving flag on the player)",
         {"a.mp3", false, 100, kWhen + 3601},
         {"a.mp3", false, 100, kWhen},
         true},
        {"a day apart", {"a.mp3", false, 100, kWhen + 86400}, {"a.mp3", false, 100, kWhen}, false},
        {"sizes differ", {"a.mp3", false, 101, kWhen}, {"a.mp3", false, 100, kWhen}, false},
        // 1000 bytes take two 504-byte pieces, stored as two 512-byte pages.
        {"a recording's packed size",
         {"v.pcm", false, 1000, kWhen},
         {"v.pcm", false, 1024, kWhen},
         true},
        {"a recording's host size is not its stored one",
         {"v.pcm", false, 1000, kWhen},
         {"v.pcm", false, 1000, kWhen},
         false},
        {"no time on the player", {"a.mp3", false, 100, kWhen}, {"a.mp3", false, 100, -1}, false},
        {"a host date before 1980 goes by size",
         {"a.mp3", false, 100, 86400 * 365},
         {"a.mp3", false, 100, 315532800},
         true},
        {"a host date after 2037 goes by size",
         {"a.mp3", false, 100, 2200000000LL},
         {"a.mp3", false, 100, -1},
         true},
    };
    for (const Case& c : cases) EXPECT_EQ(SameFile(c.host, c.player), c.same) << c.what;
}

// Action and stored name of each step, for comparing whole plans.
std::vector<std::pair<SyncAction, std::string>> Steps(const std::vector<HostItem>& host,
                                                      const std::vector<PlayerItem>& player,
                                                      bool delete_missing) {
    std::vector<std::pair<SyncAction, std::string>> out;
    for (const auto& s : PlanFolder(host, player, delete_missing)) {
        out.emplace_back(s.action, s.player_name);
    }
    return out;
}

TEST(SyncPlan, DeletesFirstThenTheHostInNaturalOrder) {
    const std::vector<HostItem> host{
        {"10.mp3", false, 5, kWhen}, {"2.mp3", false, 5, kWhen}, {"Disc 2", true, 0, 0},
        {"1.mp3", false, 7, kWhen},  {"disc 10", true, 0, 0},    {"Same.mp3", false, 9, kWhen},
    };
    const std::vector<PlayerItem> player{
        {"Same.mp3", false, 9, kWhen}, {"1.mp3", false, 5, kWhen}, {"old.mp3", false, 1, kWhen},
        {"Disc 2", true, 0, kWhen},    {"Gone", true, 0, kWhen},
    };
    using A = SyncAction;
    const std::vector<std::pair<A, std::string>> with_delete{
        {A::Delete, "old.mp3"}, {A::Delete, "Gone"},        {A::Replace, "1.mp3"},
        {A::Copy, "2.mp3"},     {A::Copy, "10.mp3"},        {A::Enter, "Disc 2"},
        {A::Make, "disc 10"},   {A::Unchanged, "Same.mp3"},
    };
    EXPECT_EQ(Steps(host, player, true), with_delete);
    auto without = with_delete;
    without.erase(without.begin(), without.begin() + 2);
    EXPECT_EQ(Steps(host, player, false), without);
}

// By track: disc then track (no disc is the first), ties and files without a track in
// natural order after; a folder has no track. The order is of the stored names.
TEST(SyncPlan, ByTrackTakesDiscThenTrack) {
    const auto tagged = [](const char* name, int disc, int track) {
        HostItem h{name, false, 5, kWhen};
        h.disc = disc;
        h.track = track;
        return h;
    };
    HostItem folder{"a folder", true, 0, kWhen};
    folder.track = 1;  // a folder's tags are never read; this one must not count
    const std::vector<HostItem> host{
        tagged("x.mp3", 2, 1), tagged("y.mp3", 0, 2), tagged("z.mp3", 0, 0), folder,
        tagged("b.mp3", 1, 2), tagged("c.mp3", 1, 1),
    };
    std::vector<std::string> names;
    for (const auto& s : PlanFolder(host, {}, false, velk::cli::HostKey::Track)) {
        names.push_back(s.player_name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"c.mp3", "b.mp3", "y.mp3", "x.mp3", "a folder", "z.mp3"}));
}

TEST(SyncPlan, ClashesAreStepsOfTheirOwnAndDeleteNothing) {
    const std::string long_a(120, 'a');
    const std::vector<HostItem> host{
        {"x", true, 0, 0},                    // a folder where the player has a file
        {"y", false, 1, kWhen},               // a file where the player has a directory
        {long_a + "1.mp3", false, 1, kWhen},  // these two meet on one stored name
        {long_a + "2.mp3", false, 1, kWhen},
    };
    const std::vector<PlayerItem> player{{"x", false, 1, kWhen}, {"y", true, 0, kWhen}};
    const std::string cut = std::string(113, 'a') + ".MP3";
    using A = SyncAction;
    const std::vector<std::pair<A, std::string>> expected{
        {A::Copy, cut}, {A::Clash, cut}, {A::Clash, "x"}, {A::Clash, "y"}};
    EXPECT_EQ(Steps(host, player, true), expected);
}

}  // namespace
