// The system block written back and loaded again on a simulated player with honest
// NAND: what the write-back stores, a fresh state reads back, and no page is ever
// programmed twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "device/primitives.h"
#include "media/bitmap.h"
#include "media/identify.h"
#include "media/system_block.h"
#include "support/sim_fixture.h"
#include "system_image.h"
#include "wire/byte_order.h"

namespace velk {
namespace {

using test::SimOptions;
using test::SimPlayerFixture;
using test::SystemImage;

// Two of the tests write block 0 from the media state, clear that state with ResetMediaState and
// load again, so what the checks then find must have come off the simulated NAND. The NAND model's
// erase counts and violation count show which blocks were touched and whether its rules were kept.
// The last test only records the link traffic of the bad block query, where the order of events
// matters as much as the data.
TEST(SimRoundTrip, CommitThenLoadInAFreshStateReadsEverythingBack) {
    SimPlayerFixture sim(SimOptions{{{0xEC, 0x79}, {0xEC, 0x79}}, {0x4005}});
    ASSERT_EQ(Read_Flash_Card_Id(), 1);
    SystemImage img;
    img.Chips({{0xEC, 0x79}, {0xEC, 0x79}})
        .Signed()
        .List(sysblk::kFdtList, {1, 2, 3, 0xFFFF})
        .List(sysblk::kFatList, {4, 0xFFFF})
        .List(sysblk::kThirdList, {5, 0xFFFF})
        .BadBlocks({0x4005, 0xFFFF})
        .Used({0, 1, 2, 3, 4, 5, 8192 + 5, 16382, 16383});
    Media().system_block = img.bytes;

    // The second pass commits the image that the first pass loaded, with a counter one 16384-byte
    // block lower.
    for (std::int32_t counter : {260000000, 259983616}) {
        SCOPED_TRACE(counter);
        Media().space.free_counter = counter;
        ASSERT_EQ(CommitSystemBlock(), Status::Ok);

        // Copied after the commit, which puts the counter into this image, and before the reset,
        // which would leave nothing to compare with.
        const auto stored = Media().system_block;
        ResetMediaState();
        ASSERT_EQ(Read_Flash_Info(), 2);
        EXPECT_EQ(Media().system_block, stored);
        EXPECT_EQ(Media().space.free_counter, counter);
        EXPECT_EQ(Media().fdt_block_list[2], 3);
        EXPECT_EQ(Media().fdt_block_list[3], kListEnd);
        EXPECT_EQ(FindFreeBlock(), 6);
        EXPECT_EQ(IsBlockUsed(8192 + 5), 1);
    }
    const auto& nand = sim.player().nand();
    EXPECT_EQ(nand.violations(), 0u);
    EXPECT_EQ(nand.EraseCount(0, 0), 2u);
    // Blocks 8190 and 8191 are the last two of the second chip's 8192. Each commit erases them
    // along with block 0, so two passes give 2.
    EXPECT_EQ(nand.EraseCount(1, 8190), 2u);
    EXPECT_EQ(nand.EraseCount(1, 8191), 2u);
}

TEST(SimRoundTrip, SixteenPageWriteBackLeavesBlockOneAlone) {
    SimPlayerFixture sim(SimOptions{{{0x98, 0xE6}}, {}});
    ASSERT_EQ(Read_Flash_Card_Id(), 1);
    std::vector<std::uint8_t> block1(8192, 0x3C);
    FlashErase(1);
    FlashBlockWrite(1, block1.data());
    SystemImage img;
    img.Chips({{0x98, 0xE6}}).Signed().List(sysblk::kFdtList, {2, 0xFFFF});
    Media().system_block = img.bytes;
    // Block 0 holds 8192 bytes on this chip, half of the image in memory. If the store sent the
    // upper half too, these 0x77 bytes would land in block 1.
    std::fill(Media().system_block.begin() + 8192, Media().system_block.end(), 0x77);

    ASSERT_EQ(StoreSystemBlock(), Status::Ok);
    ResetMediaState();
    ASSERT_EQ(Read_Flash_Info(), 1);

    EXPECT_TRUE(
        std::equal(img.bytes.begin(), img.bytes.begin() + 8192, Media().system_block.begin()));
    EXPECT_TRUE(std::all_of(Media().system_block.begin() + 8192, Media().system_block.end(),
                            [](auto b) { return b == 0; }));
    EXPECT_EQ(Media().first_fdt_block, 2);
    std::array<std::uint8_t, 512> page{};
    ASSERT_EQ(FlashRead(0, 16, page.data(), 512), 512);
    EXPECT_EQ(page[0], 0x3C);
    // The one erase is the test's own FlashErase(1) above; a second would mean the store had
    // reached block 1.
    EXPECT_EQ(sim.player().nand().EraseCount(0, 1), 1u);
    EXPECT_EQ(sim.player().nand().violations(), 0u);
}

TEST(SimRoundTrip, BadBlockQueryPausesBeforeTheReply) {
    SimPlayerFixture sim(SimOptions{{{0xEC, 0x75}, {0xEC, 0x75}}, {0x4005, 7}});
    test::WireLog& log = sim.Record();
    std::array<std::uint8_t, 512> table{};

    EXPECT_EQ(Check_Bad_Block_Flash(table), 512);

    ASSERT_EQ(log.events().size(), 3u);
    EXPECT_TRUE(log.events()[0].IsToken(4));
    EXPECT_EQ(log.events()[1].kind, test::WireEvent::Kind::Sleep);
    EXPECT_EQ(log.events()[2].kind, test::WireEvent::Kind::Read);
    // Chip 0's entry comes first although the options name it second. 0x4005 is chip 1, block 5,
    // as the chip number sits above the low 14 bits.
    EXPECT_EQ(LoadLe16(table, 0), 7);
    EXPECT_EQ(LoadLe16(table, 2), 0x4005);
    EXPECT_EQ(LoadLe16(table, 4), 0xFFFF);
}

}  // namespace
}  // namespace velk
