/*
 * Tests the allocation of block chains on media formatted by hand, mostly on a fake player. The
 * usual path is to format, narrow down the free blocks, run the space query, load the table and
 * allocate, then to read the slot in the table image and the bitmap in memory. These steps share
 * the global media state, so their order matters. The last test takes one chain through store,
 * reload and release on the simulated player.
 */
#include "tables/allocate.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "device/fake_player.h"
#include "hand_media.h"
#include "media/bitmap.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"
#include "support/sim_fixture.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "wire/byte_order.h"

namespace velk {
namespace {

using test::FakePlayer;
using Chips = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

struct ChainRun {
    int start, count;  // count as stored: 0 means 256
    bool operator==(const ChainRun&) const = default;
};

std::vector<ChainRun> RunsOf(int slot) {
    std::vector<ChainRun> runs;
    const auto entry = FatSlot(slot);
    for (int k = 0; k < fat::kMaxRuns; ++k) {
        const auto at = static_cast<std::size_t>(fat::kRuns + fat::kRunBytes * k);
        const int start = LoadLe16(entry, at);
        // Tested before the push, so the mark itself never shows up as a run; an entry without one
        // gives kMaxRuns runs.
        if (start == fat::kEndMark) break;
        runs.push_back({start, entry[at + 2]});
    }
    return runs;
}

// Offset of the end mark, or -1 when the entry has none.
int EndMarkAt(int slot) {
    const auto entry = FatSlot(slot);
    // Goes one step further than RunsOf, because a full entry has its mark after the last run:
    // runs start at byte 4 and take 3 bytes, so nineteen of them put it at 4 + 19 * 3 = 61.
    for (int k = 0; k <= fat::kMaxRuns; ++k) {
        const int at = fat::kRuns + fat::kRunBytes * k;
        if (LoadLe16(entry, static_cast<std::size_t>(at)) == fat::kEndMark) return at;
    }
    return -1;
}

// The allocation as a caller makes it: the space query first, the table loaded.
int Allocate(int size, const char* name = "A.MP3") {
    // AllocateChain depends on the free bytes this query leaves in the media state: with them at
    // zero it finds no slot, as a failure case below shows.
    check_Flash_fat_space();
    EXPECT_EQ(LoadFat(), Status::Ok);
    const Allocation chain = AllocateChain(size, name);
    EXPECT_EQ(chain.status, Status::Ok);
    return chain.slot;
}

TEST(AllocateChain, FillsTheEntryByteForByte) {
    FakePlayer player;  // 16 MB, 16384-byte blocks
    test::FormatByHand();
    test::MarkRangeOnFlash(0x0003, 0x0011);

    ASSERT_EQ(Allocate(1000), 0);
    // The kind comes first, then the sector count in three bytes, high byte first: 1000 bytes need
    // 2 sectors of 512. The run follows with its start low byte first, 0x0012 being the lowest
    // block left free, then a count of 1 and the end mark 0xFFFF. The rest of the entry must be
    // zero.
    std::array<std::uint8_t, kFatEntryBytes> expected{};
    expected[0] = 0xE7;
    expected[3] = 0x02;
    expected[4] = 0x12;
    expected[6] = 0x01;
    expected[7] = 0xFF;
    expected[8] = 0xFF;
    const auto entry = FatSlot(0);
    EXPECT_TRUE(std::equal(entry.begin(), entry.end(), expected.begin()));
    EXPECT_TRUE(test::MarkedInMemory(0x0012));
}

struct SizeCase {
    const char* what;
    std::uint8_t device;
    int size;
    std::uint32_t sectors;
    int blocks;
};

TEST(AllocateChain, CountsSectorsAndBlocksFromTheSize) {
    // Both counts round up, blocks by the block size of the chip: 8193 bytes are 17 sectors and 2
    // blocks of 8192, while 32769 bytes are 65 sectors and 3 blocks of 16384. Sizes of zero and
    // below count as one byte.
    const SizeCase cases[] = {
        {"size 0 is one byte", 0x73, 0, 1, 1},
        {"513 bytes", 0x73, 513, 2, 1},
        {"one 8192-byte block", 0xE6, 8192, 16, 1},
        {"one byte more", 0xE6, 8193, 17, 2},
        {"two 16384-byte blocks and a byte", 0x73, 32769, 65, 3},
        {"a negative size is one byte", 0x73, -5, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayer player({{0xEC, c.device}});
        test::FormatByHand();
        const int slot = Allocate(c.size);
        ASSERT_EQ(slot, 0);
        EXPECT_EQ(LoadBe24(FatSlot(slot), fat::kSectors), c.sectors);
        EXPECT_EQ(ChainBlockCount(slot), c.blocks);
    }
}

struct RunsCase {
    const char* what;
    Chips chips;
    std::vector<int> free_blocks;  // empty: a freshly formatted media
    int blocks;                    // the size, in blocks of chip 0
    std::vector<ChainRun> runs;
};

std::vector<int> Range(int first, int last) {
    std::vector<int> out;
    for (int b = first; b <= last; ++b) out.push_back(b);
    return out;
}

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The gaps keep neighbours apart, so each block needs a run of its own: 10, 12, 14 and so on.
std::vector<int> EveryOther(int first, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(first + 2 * i);
    return out;
}

std::vector<ChainRun> SingleBlockRuns(int first, int count) {
    std::vector<ChainRun> out;
    for (int i = 0; i < count; ++i) out.push_back({first + 2 * i, 1});
    return out;
}

TEST(AllocateChain, TakesTheLowestFreeBlocksAsRuns) {
    const Chips one{{0xEC, 0x73}};
    const Chips two{{0xEC, 0x73}, {0xEC, 0x73}};
    // A run ends at a hole, at 256 blocks and at the end of a chip, since 0x03FF and 0x4000 are
    // not consecutive numbers. For 300 blocks from block 4, the first run covers 4 to 259 and is
    // stored with count 0, and the second starts at 260 with the other 44.
    const RunsCase cases[] = {
        {"around a hole", one, {10, 12, 13, 14, 15}, 3, {{10, 1}, {12, 2}}},
        {"across the chip boundary",
         two,
         Join(Range(0x03FE, 0x03FF), Range(0x4000, 0x4003)),
         4,
         {{0x03FE, 2}, {0x4000, 2}}},
        {"ending on chip 0's last block",
         two,
         Join(Range(0x03FD, 0x03FF), Range(0x4000, 0x4003)),
         3,
         {{0x03FD, 3}}},
        {"300 blocks: a run of 256 stored as 0", {{0xEC, 0x75}}, {}, 300, {{4, 0}, {260, 44}}},
        {"a full run is closed even when the next block follows", one, {}, 257, {{3, 0}, {259, 1}}},
        {"nineteen runs fit", one, EveryOther(10, 19), 19, SingleBlockRuns(10, 19)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayer player(c.chips);
        test::FormatByHand();
        if (!c.free_blocks.empty()) test::LeaveOnlyFree(c.free_blocks);

        const int slot = Allocate(c.blocks * Media().chips[0].block_bytes);
        ASSERT_EQ(slot, 0);
        EXPECT_EQ(RunsOf(slot), c.runs);
        EXPECT_EQ(EndMarkAt(slot), fat::kRuns + fat::kRunBytes * static_cast<int>(c.runs.size()));
        WalkChain(slot, [](int b) {
            EXPECT_TRUE(test::MarkedInMemory(b)) << b;
            return true;
        });
        EXPECT_EQ(ChainBlockCount(slot), c.blocks);
    }
}

TEST(AllocateChain, DecidesTheKindFromTheName) {
    // The spelling counts, not the place in the name: A.PCM.TXT gets 0xE6 although it ends in TXT,
    // while the mixed case of voice.Pcm gives 0xE7.
    const std::pair<const char*, std::uint8_t> cases[] = {
        {"VOICE.PCM", 0xE6},  {"voice.pcm", 0xE6}, {"A.PCM.TXT", 0xE6}, {"voice.Pcm", 0xE7},
        {"New Folder", 0xE7}, {"SONG.MP3", 0xE7},  {"", 0xE7},
    };
    FakePlayer player;
    test::FormatByHand();
    check_Flash_fat_space();
    ASSERT_EQ(LoadFat(), Status::Ok);
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        const int slot = AllocateChain(1, name).slot;
        ASSERT_GE(slot, 0);
        EXPECT_EQ(FatSlot(slot)[fat::kKind], kind);
    }
    // A null name is accepted too. The seven cases took slots 0 to 6, so this chain lands in slot
    // 7.
    EXPECT_EQ(AllocateChain(1, nullptr).slot, static_cast<int>(std::size(cases)));
}

TEST(AllocateChain, TakesTheFirstFreeOrFreedSlot) {
    FakePlayer player;
    test::FormatByHand();
    check_Flash_fat_space();
    ASSERT_EQ(LoadFat(), Status::Ok);
    // Slot 0 is in use and slot 1 was freed, so the search must settle on 1, and must wipe the
    // whole entry before filling it.
    FatSlot(0)[fat::kKind] = fat::kKindOther;
    FatSlot(1)[fat::kKind] = fat::kKindFreeToo;
    FatSlot(1)[40] = 0x77;  // leftovers of an old chain
    EXPECT_EQ(AllocateChain(1, "a").slot, 1);
    EXPECT_EQ(FatSlot(1)[40], 0);
    EXPECT_EQ(AllocateChain(1, "b").slot, 2);
}

struct FailureCase {
    const char* what;
    Chips chips;
    void (*setup)();
    int size_blocks;
};

// Every failure gives -1 and leaves the bitmap and the table as they were.
TEST(AllocateChain, FailsWithoutLeavingMarksOrAPartialSlot) {
    // Twenty isolated blocks need twenty runs, one more than an entry holds, so that case fails
    // only after nineteen runs could be placed. The chip has 1024 blocks, which makes 1030 too
    // many even on empty media.
    const FailureCase cases[] = {
        {"a twentieth run", {{0xEC, 0x73}}, [] { test::LeaveOnlyFree(EveryOther(10, 20)); }, 20},
        {"no free slot",
         {{0xEC, 0x73}},
         [] {
             for (int i = 0; i < FatTableSlots(); ++i) FatSlot(i)[fat::kKind] = fat::kKindMp3OrDir;
         },
         1},
        {"more than the media holds", {{0xEC, 0x73}}, [] {}, 1030},
        {"the space query not run",
         {{0xEC, 0x73}},
         [] { Media().space.chip_free_bytes.fill(0); },
         1},
        {"no free block at all", {{0xEC, 0x73}}, [] { test::LeaveOnlyFree({}); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayer player(c.chips);
        test::FormatByHand();
        check_Flash_fat_space();
        ASSERT_EQ(LoadFat(), Status::Ok);
        c.setup();
        // Both copies are taken after setup, so they hold the damage a case made on purpose and a
        // difference can come only from AllocateChain.
        const auto fat_before = Media().fat_image;
        Read_Flash_Info();
        const auto bitmap_before = Media().system_block;

        const Allocation chain = AllocateChain(c.size_blocks * Media().chips[0].block_bytes, "x");
        // Finding no room is not an error status: a caller has to look at the slot as well.
        EXPECT_EQ(chain.status, Status::Ok);
        EXPECT_EQ(chain.slot, -1);
        EXPECT_EQ(Media().system_block, bitmap_before);
        EXPECT_EQ(Media().fat_image, fat_before);
    }
}

// The whole life of a chain on the honest simulated flash: allocated, stored, reloaded
// in a fresh state, released and stored again.
TEST(AllocateChain, ReleasedAfterAReloadLeavesTheMediaAsBefore) {
    test::SimPlayerFixture sim({.chips = {{0xEC, 0x73}, {0xEC, 0x73}}, .bad_blocks = {}});
    test::FormatByHand();
    // Chip 0 has 0x81 + 0x270 = 753 free blocks. The chain below asks for 0x370 = 880, so the
    // remaining 127, or 0x7F, must come from chip 1.
    test::LeaveOnlyFree(
        Join(Join(Range(0x0100, 0x0180), Range(0x0190, 0x03FF)), Range(0x4000, 0x40FF)));
    ASSERT_EQ(LoadFat(), Status::Ok);
    FatSlot(0)[fat::kKind] = fat::kKindOther;  // a chain already there
    StoreLe16(FatSlot(0), fat::kRuns, 0x0003);
    StoreLe16(FatSlot(0), fat::kRuns + 3, fat::kEndMark);
    ASSERT_EQ(StoreFat(), Status::Ok);
    const auto fat_before = Media().fat_image;
    const auto system_before = Media().system_block;

    const int size = 0x370 * 16384;  // runs onto chip 1
    check_Flash_fat_space();
    const int slot = AllocateChain(size, "BIG.MP3").slot;
    ASSERT_EQ(slot, 1);
    ASSERT_EQ(ChainBlockCount(slot), 0x370);
    const int start = LoadLe16(FatSlot(slot), fat::kRuns);
    ASSERT_EQ(StoreFat(), Status::Ok);
    ASSERT_EQ(StoreSystemBlock(), Status::Ok);

    // Forgets everything in memory, so what the checks below find was read back from the flash.
    ResetMediaState();
    ASSERT_GT(Read_Flash_Info(), 0);
    ASSERT_EQ(LoadFat(), Status::Ok);
    EXPECT_EQ(RunsOf(1),
              (std::vector<ChainRun>{
                  {0x0100, 0x81}, {0x0190, 0}, {0x0290, 0}, {0x0390, 0x70}, {0x4000, 0x7F}}));
    // ReleaseChain takes a record index and finds the chain by that record's start block, so
    // record 0 is pointed at the new chain.
    Media().fdt_records[0].start_block = static_cast<std::uint16_t>(start);
    ASSERT_EQ(ReleaseChain(0), Status::Ok);
    EXPECT_EQ(Media().fat_image, fat_before);
    EXPECT_EQ(Media().system_block, system_before);

    ASSERT_EQ(StoreFat(), Status::Ok);
    ASSERT_EQ(StoreSystemBlock(), Status::Ok);
    ResetMediaState();
    Read_Flash_Info();
    ASSERT_EQ(LoadFat(), Status::Ok);
    EXPECT_EQ(Media().fat_image, fat_before);
    EXPECT_EQ(Media().system_block, system_before);
    EXPECT_EQ(sim.player().Stats().program_twice, 0u)
        << "every table block erased before its write";
}

}  // namespace
}  // namespace velk
