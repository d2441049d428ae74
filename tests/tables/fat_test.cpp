/*
 * Tests walking a chain, finding its slot, storing and loading the allocation table, and releasing
 * a chain. The tests write slots straight into the table image with PutChain, call the code, then
 * check the image, the bitmap in memory and the events the fake player kept. Geometry, block lists
 * and image sit in the global media state, so each test creates its player and formats it before
 * it touches a slot.
 */
#include "tables/fat.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "device/fake_player.h"
#include "flash_steps.h"
#include "hand_media.h"
#include "media/bitmap.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "wire/byte_order.h"

namespace velk {
namespace {

using test::FakePlayer;

struct ChainRun {
    int start, count;  // count as stored: 0 means 256
};

// Fills slot i with kind 0xE7 and the runs, then the end mark unless open_ended.
void PutChain(int i, const std::vector<ChainRun>& runs, bool open_ended = false) {
    const auto entry = FatSlot(i);
    std::ranges::fill(entry, 0);
    entry[fat::kKind] = fat::kKindMp3OrDir;
    std::size_t at = fat::kRuns;
    for (const ChainRun& r : runs) {
        StoreLe16(entry, at, static_cast<std::uint32_t>(r.start));
        entry[at + 2] = static_cast<std::uint8_t>(r.count);
        at += fat::kRunBytes;
    }
    // Twenty runs fill the entry to its last byte, 4 + 20 * 3 = 64, which leaves no room for a
    // mark; such a chain has to be open ended.
    if (!open_ended) StoreLe16(entry, at, fat::kEndMark);
}

std::vector<int> Walk(int slot) {
    std::vector<int> blocks;
    // Returning true asks for the next block, so the list holds the whole walk.
    WalkChain(slot, [&](int b) {
        blocks.push_back(b);
        return true;
    });
    return blocks;
}

struct WalkCase {
    const char* what;
    std::vector<ChainRun> runs;
    bool open_ended;
    int blocks;
    // The last block visited, or -1 when the walk visits none.
    int last;
};

// Two chips of 1024 blocks each.
TEST(WalkChain, FollowsRunsAndStopsAtDamage) {
    FakePlayer player({{0xEC, 0x73}, {0xEC, 0x73}});
    test::FormatByHand();
    // Nineteen runs of one block end at 0x0100 + 2 * 18 = 0x0124. If the twentieth were read, the
    // walk would go on to 0x0204.
    std::vector<ChainRun> nineteen, twenty;
    for (int k = 0; k < 19; ++k) nineteen.push_back({0x0100 + 2 * k, 1});
    twenty = nineteen;
    twenty.push_back({0x0200, 5});

    // A block number carries its chip in the high bits: 0x4005 is block 5 of chip 1, and 0x8000
    // would need a third chip. A run that does not fit its chip is dropped whole: 0x03FE with
    // count 3 yields not even its first two blocks, and the valid run behind it is not reached.
    const WalkCase cases[] = {
        {"count 0 is a run of 256", {{0x0100, 0}}, false, 256, 0x01FF},
        {"runs in order across chips", {{0x0040, 3}, {0x4005, 2}}, false, 5, 0x4006},
        {"a run to the chip's last block", {{0x03FE, 2}}, false, 2, 0x03FF},
        {"a run past its chip's end ends the walk",
         {{0x0040, 1}, {0x03FE, 3}, {0x4000, 1}},
         false,
         1,
         0x0040},
        {"a run on an absent chip ends the walk", {{0x0040, 1}, {0x8000, 1}}, false, 1, 0x0040},
        {"a run past the chip's block count", {{0x0400, 1}}, false, 0, -1},
        {"nineteen runs and no end mark", nineteen, true, 19, 0x0124},
        {"a twentieth run is never read", twenty, true, 19, 0x0124},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PutChain(0, c.runs, c.open_ended);
        const auto blocks = Walk(0);
        EXPECT_EQ(static_cast<int>(blocks.size()), c.blocks);
        EXPECT_EQ(ChainBlockCount(0), c.blocks);
        EXPECT_EQ(blocks.empty() ? -1 : blocks.back(), c.last);
    }
}

TEST(FindChainSlot, StopsAtTheFirstFreeSlot) {
    FakePlayer player;
    test::FormatByHand();
    PutChain(0, {{0x0010, 1}});
    PutChain(1, {{0x0020, 1}});
    // A slot marked as freed is skipped and the search goes on to slot 2, whereas the zeroed slot
    // 3 ends it and hides slot 4.
    FatSlot(1)[fat::kKind] = fat::kKindFreeToo;
    PutChain(2, {{0x0030, 1}});
    PutChain(4, {{0x0050, 1}});  // after the free slot 3

    EXPECT_EQ(FindChainSlot(0x0010), 0);
    EXPECT_EQ(FindChainSlot(0x0020), -1) << "a 0xE5 slot is free";
    EXPECT_EQ(FindChainSlot(0x0030), 2);
    EXPECT_EQ(FindChainSlot(0x0050), -1);
}

// 64 MB: two FAT blocks of 16384 bytes, 256 slots each.
TEST(StoreFat, RoundTripsBothBlocksOfTheTable) {
    FakePlayer player({{0xEC, 0x76}});
    test::FormatByHand();
    ASSERT_EQ(Media().fat_block_count, 2);
    const int second_block = Media().fat_block_list[1];
    PutChain(0, {{0x0100, 1}});
    PutChain(255, {{0x0200, 2}});
    PutChain(300, {{0x0300, 3}, {0x0400, 0}});
    const auto before = Media().fat_image;

    player->ClearEvents();
    ASSERT_EQ(StoreFat(), Status::Ok);
    const std::string first = "write " + test::Hex4(Media().fat_block_list[0]) + " 32";
    const std::string second = "write " + test::Hex4(second_block) + " 32";
    // Each block is erased before it is written, with a pause after each step. The 32 in a write
    // counts units of 512 bytes, which make up 16384.
    EXPECT_EQ(test::FlashSteps(player.state()),
              (std::vector<std::string>{"erase " + test::Hex4(Media().fat_block_list[0]), "pause",
                                        first, "pause", "erase " + test::Hex4(second_block),
                                        "pause", second, "pause"}));

    std::array<std::uint8_t, kMaxBlockBytes> block{};
    // Reads the flash directly, past LoadFat, so that a mistake made alike in storing and loading
    // cannot hide. Slot 300 is entry 44 of this block, at byte 44 * 64 = 2816.
    ASSERT_EQ(FlashBlockRead(second_block, block.data()), Status::Ok);
    EXPECT_EQ(LoadLe16(block, (300 - 256) * kFatEntryBytes + fat::kRuns), 0x0300)
        << "slot 300 lies in the second block";

    // The comparison covers the whole image, so a load must also clear the slots beyond the 512
    // that two blocks hold.
    Media().fat_image.fill(0x5A);
    ASSERT_EQ(LoadFat(), Status::Ok);
    EXPECT_EQ(Media().fat_image, before);
}

TEST(LoadFat, RefusesAListOutsideTheMedia) {
    const std::pair<const char*, void (*)()> cases[] = {
        {"no geometry", [] { Media().chips[0] = ChipInfo{}; }},
        {"the system block", [] { Media().fat_block_list[0] = 0; }},
        {"past chip 0", [] { Media().fat_block_list[0] = 0x0400; }},
        {"an absent chip", [] { Media().fat_block_list[0] = 0x4002; }},
    };
    for (const auto& [what, damage] : cases) {
        SCOPED_TRACE(what);
        FakePlayer player;
        test::FormatByHand();
        PutChain(0, {{0x0100, 1}});
        // Storing works before the damage, so the refusals below are due to the damage alone.
        ASSERT_EQ(StoreFat(), Status::Ok);
        damage();

        player->ClearEvents();
        EXPECT_EQ(StoreFat(), Status::NoTable);
        EXPECT_TRUE(player->events.empty()) << "nothing written";
        // The pattern would show up as slots in use if a refused load left the image untouched.
        Media().fat_image.fill(0x5A);
        EXPECT_EQ(LoadFat(), Status::NoTable);
        EXPECT_EQ(FatSlot(0)[0], 0) << "a refused load leaves every slot free";
        EXPECT_EQ(FatSlot(kMaxEntries - 1)[63], 0);
    }
}

class ReleaseChainTest : public ::testing::Test {
  protected:
    ReleaseChainTest() : player_({{0xEC, 0x73}, {0xEC, 0x73}}) {
        test::FormatByHand();
        PutChain(0, {{0x0010, 1}});
        PutChain(1, {{0x0040, 3}, {0x4005, 2}});
        // PutChain writes only the table image, so the blocks have to be marked in the bitmap
        // separately.
        for (const int b : {0x0010, 0x0040, 0x0041, 0x0042, 0x4005, 0x4006}) MarkBlock(b, 1);
        // Record 0 belongs to the chain in slot 1; the chain in slot 0 is there to show that
        // others are left alone.
        Media().fdt_records[0].start_block = 0x0040;
        player_->ClearEvents();
    }

    FakePlayer player_;
};

TEST_F(ReleaseChainTest, ErasesAndFreesInChainOrderThenClearsTheSlot) {
    EXPECT_EQ(ReleaseChain(0), Status::Ok);
    // No write follows the erases: the slot and the marks change in memory only, and storing them
    // is left to the caller.
    EXPECT_EQ(test::FlashSteps(player_.state()),
              (std::vector<std::string>{"erase 0x0040", "erase 0x0041", "erase 0x0042",
                                        "erase 0x4005", "erase 0x4006", "pause"}));
    for (const int b : {0x0040, 0x0041, 0x0042, 0x4005, 0x4006}) {
        EXPECT_FALSE(test::MarkedInMemory(b)) << test::Hex4(b);
    }
    EXPECT_TRUE(test::MarkedInMemory(0x0010));
    EXPECT_EQ(FatSlot(1)[fat::kKind], 0);
    EXPECT_EQ(LoadLe16(FatSlot(1), fat::kRuns), 0);
    EXPECT_EQ(LoadLe16(FatSlot(0), fat::kRuns), 0x0010) << "other slots stay";
}

TEST_F(ReleaseChainTest, FindsASlotPastAFreeOne) {
    // An all-zero slot ends the search of FindChainSlot, but a release must look further, or the
    // chain in slot 1 would keep its blocks.
    std::ranges::fill(FatSlot(0), 0);
    EXPECT_EQ(ReleaseChain(0), Status::Ok);
    EXPECT_EQ(FatSlot(1)[fat::kKind], 0);
    EXPECT_FALSE(test::MarkedInMemory(0x4006));
}

TEST_F(ReleaseChainTest, ChangesNothingWithoutAMatchingSlotInUse) {
    // 0x0041 lies inside the chain of slot 1, but only the first block of a chain identifies it.
    // The start of -1 stands for a record index of kMaxEntries, one past the last record.
    const std::pair<const char*, int> cases[] = {
        {"start block 0", 0x0000},
        {"no chain starts there", 0x0041},
        {"record index past the table", -1},
    };
    for (const auto& [what, start] : cases) {
        SCOPED_TRACE(what);
        const auto fat_before = Media().fat_image;
        const auto sys_before = Media().system_block;
        Media().fdt_records[0].start_block = static_cast<std::uint16_t>(start);
        EXPECT_EQ(ReleaseChain(start < 0 ? kMaxEntries : 0), Status::Ok);
        EXPECT_TRUE(player_->events.empty());
        EXPECT_EQ(Media().fat_image, fat_before);
        EXPECT_EQ(Media().system_block, sys_before);
    }
    FatSlot(1)[fat::kKind] = fat::kKindFreeToo;
    // Points the record back at the chain after the loop changed it, so that only the freed kind
    // of slot 1 can stop the release.
    Media().fdt_records[0].start_block = 0x0040;
    EXPECT_EQ(ReleaseChain(0), Status::Ok);
    EXPECT_TRUE(player_->events.empty()) << "a 0xE5 slot owns nothing";
}

// A damaged chain that claims the system block and the table blocks must not take
// them from the file system.
TEST_F(ReleaseChainTest, NeverErasesOrFreesTheSystemAreaOrTableBlocks) {
    // Block 0 holds the system block, 1 and 2 the root, 3 the allocation table.
    ASSERT_EQ(Media().fdt_block_list[1], 2);
    ASSERT_EQ(Media().fat_block_list[0], 3);
    // The run covers blocks 0 to 4, of which only 4 is outside the system and table blocks. It is
    // marked as taken, so that the release has one block it may erase and free.
    PutChain(1, {{0x0000, 5}});
    MarkBlock(0x0004, 1);
    Media().fdt_records[0].start_block = 0x0000;

    EXPECT_EQ(ReleaseChain(0), Status::Ok);
    EXPECT_EQ(test::FlashSteps(player_.state()),
              (std::vector<std::string>{"erase 0x0004", "pause"}));
    for (const int b : {0, 1, 2, 3}) EXPECT_TRUE(test::MarkedInMemory(b)) << b;
    EXPECT_FALSE(test::MarkedInMemory(0x0004));
    EXPECT_EQ(FatSlot(1)[fat::kKind], 0);
}

}  // namespace
}  // namespace velk
