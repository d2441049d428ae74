// Chip identification from the player's read-id reply, and the whole-block read that
// runs it first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "device/fake_player.h"
#include "device/primitives.h"
#include "media/identify.h"
#include "media/media_state.h"

namespace velk {
namespace {

using test::FakePlayer;

// The numbers depend on each other: pages * 512 is block_bytes, and blocks * block_bytes is the
// capacity, as in 2048 * 16384 = 32 MB.
struct ChipWant {
    std::string maker;
    int megabytes, blocks, pages, block_bytes;
};

// reply is the start of the read-id answer: the chip count, then a maker byte and a device byte
// for each chip. chips lists the records expected to be filled, which can be fewer than the count
// in reply. fat_bytes is fat_blocks times the block size of chip 0, as in 3 * 8192 = 24576 for the
// mixed pair.
struct IdCase {
    const char* name;
    std::vector<std::uint8_t> reply;
    int result, chip_count;
    std::vector<ChipWant> chips;
    int fdt_blocks, fat_blocks, fat_bytes, total_blocks, first_fdt_block;
};

const IdCase kIdCases[] = {
    {"32MB Samsung",
     {1, 0xEC, 0x75},
     1,
     1,
     {{"SAMSUNG", 32, 2048, 32, 16384}},
     2,
     1,
     16384,
     2048,
     1},
    {"8MB Toshiba", {1, 0x98, 0xE6}, 1, 1, {{"Toshiba", 8, 1024, 16, 8192}}, 1, 1, 8192, 1024, 2},
    {"4MB", {1, 0xEC, 0xE3}, 1, 1, {{"SAMSUNG", 4, 512, 16, 8192}}, 1, 1, 8192, 512, 2},
    {"16MB", {1, 0xEC, 0x73}, 1, 1, {{"SAMSUNG", 16, 1024, 32, 16384}}, 1, 1, 16384, 1024, 1},
    {"64MB", {1, 0xEC, 0x76}, 1, 1, {{"SAMSUNG", 64, 4096, 32, 16384}}, 4, 2, 32768, 4096, 1},
    {"128MB", {1, 0x98, 0x79}, 1, 1, {{"Toshiba", 128, 8192, 32, 16384}}, 8, 4, 65536, 8192, 1},
    {"two 128MB",
     {2, 0xEC, 0x79, 0xEC, 0x79},
     1,
     2,
     {{"SAMSUNG", 128, 8192, 32, 16384}, {"SAMSUNG", 128, 8192, 32, 16384}},
     16,
     8,
     131072,
     16384,
     1},
    // An unknown device code of a known maker is taken for an 8 MB chip, and does not
    // move the directory table.
    {"unknown device code",
     {1, 0xEC, 0x00},
     1,
     1,
     {{"SAMSUNG", 8, 1024, 16, 8192}},
     1,
     1,
     8192,
     1024,
     1},
    // Another maker's chip is addressed by its device code's geometry, as the player does.
    {"unknown maker",
     {1, 0x12, 0x75},
     1,
     1,
     {{"Not Available", 32, 2048, 32, 16384}},
     2,
     1,
     16384,
     2048,
     1},
    {"unknown maker with a small-chip code",
     {1, 0x12, 0xE3},
     1,
     1,
     {{"Not Available", 4, 512, 16, 8192}},
     1,
     1,
     8192,
     512,
     2},
    {"unknown maker and device code",
     {1, 0x12, 0x00},
     1,
     1,
     {{"Not Available", 8, 1024, 16, 8192}},
     1,
     1,
     8192,
     1024,
     1},
    // 16-page chip 0 counts the 32-page chip's table pages in its own smaller blocks.
    {"mixed 8MB + 32MB",
     {2, 0xEC, 0xE6, 0xEC, 0x75},
     1,
     2,
     {{"SAMSUNG", 8, 1024, 16, 8192}, {"SAMSUNG", 32, 2048, 32, 16384}},
     5,
     3,
     24576,
     3072,
     2},
    {"five chips: the first four",
     {5, 0xEC, 0x73, 0xEC, 0x73, 0xEC, 0x73, 0xEC, 0x73, 0xEC, 0x79},
     1,
     4,
     {{"SAMSUNG", 16, 1024, 32, 16384},
      {"SAMSUNG", 16, 1024, 32, 16384},
      {"SAMSUNG", 16, 1024, 32, 16384},
      {"SAMSUNG", 16, 1024, 32, 16384}},
     4,
     2,
     32768,
     4096,
     1},
};

class Identify : public ::testing::TestWithParam<IdCase> {};

// The expected first_fdt_block of 1 holds only if the media state starts fresh, since
// identification does not lower a 2 left by an earlier small chip.
TEST_P(Identify, FillsTheRecordsAndTheDerivedCounts) {
    const IdCase& c = GetParam();
    FakePlayer player;
    // Clears what the fake player would answer by default, so the bytes after the case's reply are
    // zero.
    player->read_id.fill(0);
    std::copy(c.reply.begin(), c.reply.end(), player->read_id.begin());

    EXPECT_EQ(Read_Flash_Card_Id(), c.result);

    const MediaState& m = Media();
    EXPECT_EQ(m.space.chip_count, c.chip_count);
    for (std::size_t i = 0; i < c.chips.size(); ++i) {
        SCOPED_TRACE(i);
        const ChipInfo& chip = m.chips[i];
        // strnlen stops at 16 characters, so a maker_text without a terminator is not read
        // further.
        EXPECT_EQ(std::string(chip.maker_text.data(), strnlen(chip.maker_text.data(), 16)),
                  c.chips[i].maker);
        EXPECT_EQ(chip.megabytes, c.chips[i].megabytes);
        EXPECT_EQ(chip.blocks, c.chips[i].blocks);
        EXPECT_EQ(chip.pages_per_block, c.chips[i].pages);
        EXPECT_EQ(chip.page_bytes, 512);
        EXPECT_EQ(chip.block_bytes, c.chips[i].block_bytes);
        EXPECT_EQ(chip.second_text, (std::array<char, 8>{}));
        // Chip i has its maker at 1 + 2 * i and its device code at 2 + 2 * i, so the second chip's
        // codes are bytes 3 and 4.
        EXPECT_EQ(chip.maker_code, c.reply[1 + 2 * i]);
        EXPECT_EQ(chip.device_code, c.reply[2 + 2 * i]);
    }
    for (std::size_t i = c.chips.size(); i < 4; ++i) EXPECT_EQ(m.chips[i].blocks, 0);
    // Table sizes are in blocks of chip 0. In the mixed case the 32 MB chip's 2 directory blocks
    // of 32 pages become 4 blocks of 16 pages, and the 8 MB chip adds 1, giving 5. FAT blocks do
    // not simply add up by chip: one 16 MB chip takes 1, but four take 2.
    EXPECT_EQ(m.fdt_block_count, c.fdt_blocks);
    EXPECT_EQ(m.fat_block_count, c.fat_blocks);
    EXPECT_EQ(m.fat_bytes, c.fat_bytes);
    EXPECT_EQ(m.total_blocks, c.total_blocks);
    EXPECT_EQ(m.first_fdt_block, c.first_fdt_block);
}

INSTANTIATE_TEST_SUITE_P(Replies, Identify, ::testing::ValuesIn(kIdCases),
                         [](const ::testing::TestParamInfo<IdCase>& p) {
                             // GoogleTest parameter names may hold only letters, digits and
                             // underscores, so "mixed 8MB + 32MB" becomes "mixed_8MB___32MB". Two
                             // case names must not become equal after the replacement.
                             std::string n = p.param.name;
                             std::replace_if(
                                 n.begin(), n.end(),
                                 [](char ch) {
                                     // The cast matters because std::isalnum is undefined for a
                                     // negative char.
                                     return !std::isalnum(static_cast<unsigned char>(ch));
                                 },
                                 '_');
                             return n;
                         });

TEST(IdentifyHostile, ChipCount255TouchesOnlyFourRecords) {
    FakePlayer player;
    player->read_id.fill(0x79);  // count 255, and every byte a 128 MB code
    player->read_id[0] = 255;
    // Overwrites the maker bytes 1, 3, 5 and 7. The device bytes between them stay 0x79, so the
    // first four chips are known 128 MB ones.
    for (int i = 0; i < 4; ++i) player->read_id[static_cast<std::size_t>(1 + 2 * i)] = 0xEC;

    EXPECT_EQ(Read_Flash_Card_Id(), 1);
    EXPECT_EQ(Media().space.chip_count, 4);
    EXPECT_EQ(Media().total_blocks, 4 * 8192);
    // The capacity of such a set is past the tables; identification only records it.
    EXPECT_EQ(Media().entry_capacity, 0);
}

// Chip count 0, or no answer at all: -1, and what an earlier identification found
// stays, so a block read still knows the geometry it reads with.
TEST(IdentifyHostile, NoChipsLeavesTheRecordsAsTheyWere) {
    // Both forms of failure must leave the same state: a refused command, and an answer whose
    // count is 0.
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        FakePlayer player({{0xEC, 0x75}});
        ASSERT_EQ(Read_Flash_Card_Id(), 1);
        // Plants values that identifying this chip would not produce by itself, so the checks
        // below show whether the failed call touched them.
        Media().entry_capacity = 256;
        Media().space.free_counter = 777;
        if (refuse) {
            player->refuse_all = true;
        } else {
            player->read_id.fill(0);
        }

        EXPECT_EQ(Read_Flash_Card_Id(), -1);
        // The chip count is the one checked value that changes; the rest still describes the 32 MB
        // chip.
        EXPECT_EQ(Media().space.chip_count, 0);
        EXPECT_EQ(Media().chips[0].blocks, 2048);
        EXPECT_EQ(Media().fdt_block_count, 2);
        EXPECT_EQ(Media().total_blocks, 2048);
        EXPECT_EQ(Media().entry_capacity, 256);
        EXPECT_EQ(Media().space.free_counter, 777);
    }
}

// The small chip moves the directory table to block 2. A 128 MB chip alone would give 1, but after
// the swap under the same player the 2 stays.
TEST(IdentifyHostile, FirstFdtBlockIsNeverSetBackToOne) {
    FakePlayer player({{0xEC, 0xE6}});
    ASSERT_EQ(Read_Flash_Card_Id(), 1);
    test::SetChips(player.state(), {{0xEC, 0x79}});
    ASSERT_EQ(Read_Flash_Card_Id(), 1);
    EXPECT_EQ(Media().first_fdt_block, 2);
}

// The two chips differ so that a wrong choice of geometry shows. Address 0x4003 is block 3 of chip
// 1, which has 16 pages a block, so the read starts at page 3 * 16 = 48; chip 0's 32 pages would
// give 96.
TEST(BlockRead, IdentifiesFirstThenReadsEveryPageOfTheBlock) {
    FakePlayer player({{0xEC, 0x79}, {0xEC, 0xE6}});
    std::vector<std::uint8_t> block(8192);
    // i * 7 alone repeats every 256 bytes and would make all pages equal. Adding i / 512 makes
    // them differ: page 0 starts with 0 and page 1 with 1, so swapped pages are caught.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    player->Store(1, 3 * 16, block);
    // Has room for a full 32-page block and 64 bytes more, so a read with chip 0's geometry would
    // stay inside the buffer and show up as overwritten 0xCC bytes.
    std::vector<std::uint8_t> dest(16384 + 64, 0xCC);

    EXPECT_EQ(FlashBlockRead(0x4003, dest.data()), Status::Ok);

    const auto tokens = player->Tokens();
    // One identification, then 16 single-page reads. The first byte of a token tells them apart: 2
    // for the identification, 1 for a page read.
    ASSERT_EQ(tokens.size(), 17u);
    EXPECT_EQ(tokens[0].bytes[0], 2);
    for (int p = 0; p < 16; ++p) {
        const auto& t = tokens[static_cast<std::size_t>(p) + 1].bytes;
        EXPECT_EQ(t[0], 1);
        EXPECT_EQ(LoadLe32(t, 2), static_cast<std::uint32_t>(48 + p));
        EXPECT_EQ(LoadLe32(t, 6), 512u);
        EXPECT_EQ(LoadLe16(t, 11), 1);
    }
    EXPECT_TRUE(std::equal(block.begin(), block.end(), dest.begin()));
    EXPECT_TRUE(
        std::all_of(dest.begin() + 8192, dest.end(), [](std::uint8_t b) { return b == 0xCC; }));
}

// The player stops answering after the first identification: the chip count drops
// to 0, the geometry stays, and every page arrives as zeros.
TEST(BlockRead, ASilentPlayerDeliversZerosWithTheLastGeometry) {
    FakePlayer player({{0xEC, 0x75}});
    ASSERT_EQ(Read_Flash_Card_Id(), 1);
    player->refuse_all = true;
    // Drops the token of the setup identification, so the count at the end covers the block read
    // alone.
    player->ClearEvents();
    std::vector<std::uint8_t> dest(16384, 0xCC);

    // The buffer is filled although the call fails, so only the status tells these zeros from a
    // block that really holds zeros.
    EXPECT_EQ(FlashBlockRead(5, dest.data()), Status::NoChips);

    EXPECT_EQ(Media().space.chip_count, 0);
    EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](std::uint8_t b) { return b == 0; }));
    // One refused identification and 32 page attempts: neither the missing chips nor a refused
    // page ends the loop early.
    EXPECT_EQ(player->Tokens().size(), 1u + 32u);
}

// Needs a media state in which no chip was ever identified. With no known page count there is
// nothing to loop over, so the identification is the only command sent and the buffer keeps its
// bytes, unlike the zeros delivered when an older geometry remains.
TEST(BlockRead, NoGeometryEverKnownReadsNothing) {
    FakePlayer player;
    player->refuse_all = true;
    std::vector<std::uint8_t> dest(64, 0xCC);
    EXPECT_EQ(FlashBlockRead(0, dest.data()), Status::NoChips);
    EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](std::uint8_t b) { return b == 0xCC; }));
    EXPECT_EQ(player->Tokens().size(), 1u);
}

}  // namespace
}  // namespace velk
