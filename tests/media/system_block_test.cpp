// Loading block 0 into the media state and writing it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "device/fake_player.h"
#include "media/system_block.h"
#include "system_image.h"

namespace velk {
namespace {

using test::FakePlayer;
using test::LinkEvent;
using test::SystemImage;

// The tests build a block 0 image, put it on a fake player and check what Read_Flash_Info takes
// into the media state, then check the commands and bytes that the write-back sends. Damaged
// images show which fields are still loaded and which keep their earlier value, so several tests
// plant a marker value in the state first. The order on the link is compared through Trace, which
// turns recorded events into short strings. Events from the load itself have to be cleared before
// a write-back is traced.
std::array<std::uint16_t, kListSlots> ListOf(std::vector<std::uint16_t> head) {
    std::array<std::uint16_t, kListSlots> out{};
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

TEST(FreeCounter, IsStoredWordSwapped) {
    struct Case {
        std::int32_t counter;
        std::array<std::uint8_t, 4> bytes;
    };
    // The high 16-bit half is stored first, each half little-endian. 30000000 is 0x01C9C380, so
    // the halves 0x01C9 and 0xC380 become C9 01 80 C3.
    const Case cases[] = {
        {30000000, {0xC9, 0x01, 0x80, 0xC3}},
        {0, {0, 0, 0, 0}},
        {0x12345678, {0x34, 0x12, 0x78, 0x56}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        std::array<std::uint8_t, kSystemBlockBytes> image{};
        EncodeFreeCounter(image.data(), c.counter);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), image.begin() + 482));
        // The image starts as zeros, so counting the zeros left proves that the encoder changed
        // nothing outside its four bytes.
        EXPECT_EQ(std::count(image.begin(), image.end(), 0),
                  kSystemBlockBytes -
                      std::count_if(c.bytes.begin(), c.bytes.end(), [](auto b) { return b != 0; }));
        EXPECT_EQ(DecodeFreeCounter(image.data()), c.counter);
    }
}

// A block 0 as the format leaves it on two 128 MB chips.
SystemImage FormattedTwoChips() {
    SystemImage img;
    // Each of these chips accounts for 8 FDT blocks, 4 FAT blocks and 4 third-list blocks, hence
    // lists of 16, 8 and 8 entries before the end mark. Of the bad block entries, 0x9000 names
    // chip 2, which is absent, and 0x3FFF names block 16383 of chip 0, which has 8192.
    img.Chips({{0xEC, 0x79}, {0xEC, 0x79}})
        .Signed()
        .List(sysblk::kFdtList, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFFFF})
        .List(sysblk::kFatList, {17, 18, 19, 20, 21, 22, 23, 24, 0xFFFF})
        .List(sysblk::kThirdList, {25, 26, 27, 28, 29, 30, 31, 32, 0xFFFF})
        .BadBlocks({0x4005, 0x9000, 0x3FFF, 0xFFFF})
        .Counter(30000000);
    return img;
}

TEST(Load, ReadsChipsListsBadBlocksAndCounter) {
    FakePlayer player({{0xEC, 0x79}, {0xEC, 0x79}});
    const SystemImage img = FormattedTwoChips();
    player->Store(0, 0, img.bytes);

    EXPECT_EQ(Read_Flash_Info(), 2);

    const MediaState& m = Media();
    EXPECT_EQ(m.space.chip_count, 2);
    EXPECT_EQ(m.space.free_counter, 30000000);
    EXPECT_EQ(m.fdt_block_list,
              ListOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFFFF}));
    EXPECT_EQ(m.fat_block_list, ListOf({17, 18, 19, 20, 21, 22, 23, 24, 0xFFFF}));
    EXPECT_EQ(m.third_block_list, ListOf({25, 26, 27, 28, 29, 30, 31, 32, 0xFFFF}));
    // Entries naming an absent chip or a block past a chip stay as the player gave them.
    EXPECT_TRUE(
        std::equal(m.bad_block_table.begin(), m.bad_block_table.end(), img.bytes.begin() + 512));
    EXPECT_EQ(m.first_fdt_block, 1);
    EXPECT_EQ(m.fdt_block_count, 16);
    EXPECT_EQ(m.fat_block_count, 8);
    // Eight FAT blocks of 16384 bytes each.
    EXPECT_EQ(m.fat_bytes, 131072);
    EXPECT_EQ(m.total_blocks, 16384);
    EXPECT_EQ(m.entry_capacity, 2048);
    EXPECT_EQ(std::string(m.chips[1].maker_text.data()), "DESC-MAKER");
    EXPECT_EQ(std::string(m.chips[1].second_text.data(), 3), "2ND");
    EXPECT_TRUE(std::equal(m.system_block.begin(), m.system_block.end(), img.bytes.begin()));
}

TEST(Load, EveryByteOfTheSignatureIsChecked) {
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        FakePlayer player({{0xEC, 0x79}, {0xEC, 0x79}});
        SystemImage img = FormattedTwoChips();
        // A single flipped bit in one of the 16 signature bytes at 464 to 479 is enough to make
        // the lists and the bad block table unusable.
        img.bytes[static_cast<std::size_t>(464 + i)] ^= 0x20;
        player->Store(0, 0, img.bytes);
        // A marker: with a bad signature the load must leave this field alone, while the lists
        // come out as zeros, not as an end mark.
        Media().first_fdt_block = 9;

        EXPECT_EQ(Read_Flash_Info(), 2);

        const MediaState& m = Media();
        EXPECT_EQ(m.fdt_block_list, ListOf({}));
        EXPECT_EQ(m.fat_block_list, ListOf({}));
        EXPECT_EQ(m.third_block_list, ListOf({}));
        EXPECT_TRUE(std::all_of(m.bad_block_table.begin(), m.bad_block_table.end(),
                                [](auto b) { return b == 0; }));
        EXPECT_EQ(m.first_fdt_block, 9);
        // The counter and the totals do not depend on the signature, so they are loaded even when
        // the lists are refused.
        EXPECT_EQ(m.space.free_counter, 30000000);
        EXPECT_EQ(m.total_blocks, 16384);
        EXPECT_EQ(m.entry_capacity, 2048);
    }
}

// 0: nothing there; 255: an erased block 0; 5: past the four chip records.
TEST(Load, AChipCountOutsideOneToFourIsNoSystemBlock) {
    for (int count : {0, 5, 255}) {
        SCOPED_TRACE(count);
        FakePlayer player({{0xEC, 0x79}, {0xEC, 0x79}});
        SystemImage img = FormattedTwoChips();
        if (count == 255) img.bytes.fill(0xFF);
        img.bytes[511] = static_cast<std::uint8_t>(count);
        player->Store(0, 0, img.bytes);
        // Markers for the failed load: the return value is -1 and the chip count drops to 0, but
        // the counter and the entry capacity must keep what they held.
        Media().space.free_counter = 123;
        Media().entry_capacity = 64;

        EXPECT_EQ(Read_Flash_Info(), -1);

        const MediaState& m = Media();
        EXPECT_EQ(m.space.chip_count, 0);
        EXPECT_EQ(m.space.free_counter, 123);
        EXPECT_EQ(m.entry_capacity, 64);
        EXPECT_EQ(m.fdt_block_list, ListOf({}));
        EXPECT_TRUE(std::all_of(m.bad_block_table.begin(), m.bad_block_table.end(),
                                [](auto b) { return b == 0; }));
        EXPECT_EQ(m.chips[0].blocks, 8192);  // as the player identified itself
    }
}

TEST(Load, NoPlayerAnsweringIsNoSystemBlock) {
    FakePlayer player;
    player->refuse_all = true;
    EXPECT_EQ(Read_Flash_Info(), -1);
    EXPECT_EQ(Media().space.chip_count, 0);
}

// The descriptor says 0x00 for chip 1: it keeps the player's own geometry and stays
// out of the table counts.
TEST(Load, AnUntypedDescriptorKeepsTheIdentifiedGeometry) {
    FakePlayer player({{0xEC, 0x79}, {0xEC, 0x76}});
    SystemImage img = FormattedTwoChips();
    // Byte 1 of the second 64-byte descriptor is its device code. The player itself still
    // identifies chip 1 as 0x76, with 4096 blocks.
    img.bytes[64 + 1] = 0x00;
    player->Store(0, 0, img.bytes);

    EXPECT_EQ(Read_Flash_Info(), 2);

    const MediaState& m = Media();
    EXPECT_EQ(m.chips[1].device_code, 0x00);
    EXPECT_EQ(m.chips[1].blocks, 4096);
    // The stored FDT list still names 16 blocks, yet the count is 8: it follows the typed chips,
    // not the length of the list. The totals below do include chip 1, through its identified
    // geometry.
    EXPECT_EQ(m.fdt_block_count, 8);
    EXPECT_EQ(m.fat_block_count, 4);
    EXPECT_EQ(m.total_blocks, 8192 + 4096);
    EXPECT_EQ(m.entry_capacity, 1024 + 512);
}

// A damaged block 0 cannot send a table load to another chip, past chip 0's end, or
// past the 32 slots of a list.
TEST(Load, BlockListsEndAtTheFirstEntryOutsideChipZero) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> stored;
        std::array<std::uint16_t, kListSlots> loaded;
    };
    // Blocks 100 to 131 all lie inside chip 0, so only the slot limit can end this list.
    std::vector<std::uint16_t> full(32);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint16_t>(100 + i);
    std::array<std::uint16_t, kListSlots> full_loaded{};
    std::copy(full.begin(), full.end(), full_loaded.begin());
    // Chip 0 has blocks 0 to 1023. The first entry outside that range is replaced by the end mark
    // and later entries are dropped even if valid: in 3, 4, 0x4005, 6 the 6 never loads and its
    // slot stays zero.
    const Case cases[] = {
        {"block of chip 1", {3, 4, 0x4005, 6, 0xFFFF}, ListOf({3, 4, 0xFFFF})},
        {"past the end of chip 0", {3, 1024, 5, 0xFFFF}, ListOf({3, 0xFFFF})},
        {"end mark first", {0xFFFF, 3, 4}, ListOf({0xFFFF})},
        {"32 slots and no end mark", full, full_loaded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlayer player({{0xEC, 0x73}, {0xEC, 0x73}});
        SystemImage img;
        img.Chips({{0xEC, 0x73}, {0xEC, 0x73}}).Signed().List(sysblk::kFatList, c.stored);
        player->Store(0, 0, img.bytes);
        ASSERT_EQ(Read_Flash_Info(), 2);
        EXPECT_EQ(Media().fat_block_list, c.loaded);
    }
}

TEST(Load, SixteenPageChipsLoadHalfTheImage) {
    for (std::uint8_t device : {std::uint8_t{0xE3}, std::uint8_t{0xE6}}) {
        SCOPED_TRACE(device);
        FakePlayer player({{0xEC, device}});
        SystemImage img;
        img.Chips({{0xEC, device}}).Signed().List(sysblk::kFdtList, {2, 0xFFFF});
        std::fill(img.bytes.begin() + 8192, img.bytes.end(), 0x77);  // block 1 on flash
        player->Store(0, 0, img.bytes);

        EXPECT_EQ(Read_Flash_Info(), 1);

        const auto& image = Media().system_block;
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + 8192, img.bytes.begin()));
        EXPECT_TRUE(std::all_of(image.begin() + 8192, image.end(), [](auto b) { return b == 0; }));
        EXPECT_EQ(Media().first_fdt_block, 2);

        // Drops the load's traffic, so the two tokens counted below are the store's erase and its
        // write.
        player->ClearEvents();
        EXPECT_EQ(StoreSystemBlock(), Status::Ok);
        const auto tokens = player->Tokens();
        ASSERT_EQ(tokens.size(), 2u);
        // The write token carries its byte count at offset 6: one block of 16 pages at 512 bytes,
        // not the 16384 bytes of the image array.
        EXPECT_EQ(LoadLe32(tokens[1].bytes, 6), 8192u);
        EXPECT_EQ(player.state().PageAt(0, 16)[0], 0x77);  // block 1 untouched
        const auto page0 = player.state().PageAt(0, 0);
        EXPECT_TRUE(std::equal(page0.begin(), page0.end(), img.bytes.begin()));
    }
}

// Reduces the recorded events to the steps whose order matters. An erase shows its block and a
// write its block and byte count, both read from the token. Consecutive data transfers on pipe 1
// collapse into one "pages", so the result does not depend on how the data is split. Events that
// match no branch are left out, which means a trace cannot prove that no other token was sent.
std::vector<std::string> Trace(const std::vector<LinkEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.kind == LinkEvent::Kind::Sleep) {
            out.push_back("sleep");
        } else if (e.IsToken(3)) {
            out.push_back("erase " + std::to_string(LoadLe32(e.bytes, 2)));
        } else if (e.IsToken(0)) {
            out.push_back("write " + std::to_string(LoadLe32(e.bytes, 2)) + " " +
                          std::to_string(LoadLe32(e.bytes, 6)));
        } else if (e.pipe == 1) {
            if (out.empty() || out.back() != "pages") out.push_back("pages");
        }
    }
    return out;
}

TEST(WriteBack, StoreErasesAndWritesBlockZeroBetweenPauses) {
    FakePlayer player({{0xEC, 0x76}});
    // The flash holds no system block, so this load fails and leaves the chip count at 0. It is
    // run for the identification, and the count is then set by hand.
    ASSERT_EQ(Read_Flash_Info(), -1);
    Media().space.chip_count = 1;
    player->ClearEvents();
    EXPECT_EQ(StoreSystemBlock(), Status::Ok);
    EXPECT_EQ(Trace(player->events),
              (std::vector<std::string>{"sleep", "erase 0", "sleep", "write 0 16384", "pages"}));
}

TEST(WriteBack, CommitAlsoErasesTheReservedBlocksAndStoresTheCounter) {
    FakePlayer player({{0xEC, 0x79}, {0xEC, 0x79}});
    player->Store(0, 0, FormattedTwoChips().bytes);
    ASSERT_EQ(Read_Flash_Info(), 2);
    Media().space.free_counter = 0x01020304;
    player->ClearEvents();

    EXPECT_EQ(CommitSystemBlock(), Status::Ok);

    // The reserved blocks are erased between block 0's erase and the second pause, before any page
    // is written. Their numbers are chip 1 (0x4000) plus 8190 and 8191.
    EXPECT_EQ(Trace(player->events),
              (std::vector<std::string>{"sleep", "erase 0", "erase " + std::to_string(0x5FFE),
                                        "erase " + std::to_string(0x5FFF), "sleep", "write 0 16384",
                                        "pages"}));
    const auto page0 = player.state().PageAt(0, 0);
    EXPECT_EQ(DecodeFreeCounter(Media().system_block.data()), 0x01020304);
    // 0x01020304 has the halves 0x0102 and 0x0304, stored as 02 01 04 03. The check reads the
    // player's page, so it covers the write as well as the encoding.
    EXPECT_EQ(std::vector<std::uint8_t>(page0.begin() + 482, page0.begin() + 486),
              (std::vector<std::uint8_t>{2, 1, 4, 3}));

    // Without the reset, the load below could pass on the counter still held in memory.
    ResetMediaState();
    EXPECT_EQ(Read_Flash_Info(), 2);
    EXPECT_EQ(Media().space.free_counter, 0x01020304);
}

TEST(WriteBack, ReservedBlocksAreTheLastTwoOfTheLastChip) {
    struct Case {
        std::vector<std::pair<std::uint8_t, std::uint8_t>> chips;
        std::vector<std::string> erases;
    };
    // A block number is the chip number times 0x4000 plus the block within the chip. The third
    // case ends on chip 2 with 512 blocks: 0x8000 + 510 is 0x81FE. The chips before the last
    // affect only the chip number, not the offset.
    const Case cases[] = {
        {{{0xEC, 0x76}}, {"erase " + std::to_string(0x0FFE), "erase " + std::to_string(0x0FFF)}},
        {{{0xEC, 0x79}, {0xEC, 0x79}},
         {"erase " + std::to_string(0x5FFE), "erase " + std::to_string(0x5FFF)}},
        {{{0xEC, 0x73}, {0xEC, 0x73}, {0xEC, 0xE3}},
         {"erase " + std::to_string(0x81FE), "erase " + std::to_string(0x81FF)}},
    };
    for (const Case& c : cases) {
        FakePlayer player(c.chips);
        // Identification alone supplies the geometry that the erase needs; no system block is
        // stored or loaded here.
        ASSERT_EQ(Read_Flash_Card_Id(), 1);
        player->ClearEvents();
        EXPECT_EQ(EraseReservedBlocks(), Status::Ok);
        EXPECT_EQ(Trace(player->events), c.erases);
    }
}

// With no last chip to work on, the call succeeds without sending anything to the player.
TEST(WriteBack, NoChipsNoReservedBlocks) {
    FakePlayer player;
    EXPECT_EQ(EraseReservedBlocks(), Status::Ok);
    EXPECT_TRUE(player->events.empty());
}

TEST(RoundUp, ToWholeBlocksOfChipZero) {
    struct Case {
        int block_bytes;
        std::int32_t size, rounded;
    };
    // An exact multiple stays as it is, and one byte more adds a whole block: 16385 gives 32768.
    // Negative sizes give 0. INT_MAX would round up to 2147483648, which does not fit the 32-bit
    // result, so it stays at INT_MAX.
    const Case cases[] = {
        {16384, 0, 0},   {16384, 1, 16384},   {16384, 16384, 16384}, {16384, 16385, 32768},
        {8192, 1, 8192}, {8192, 8193, 16384}, {16384, -5, 0},        {16384, INT_MAX, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ResetMediaState();
        // The rounding needs no player, only chip 0's block size.
        Media().chips[0].block_bytes = c.block_bytes;
        EXPECT_EQ(RoundUpToBlocks(c.size), c.rounded);
    }
}

}  // namespace
}  // namespace velk
