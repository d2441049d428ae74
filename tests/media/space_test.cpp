// Free and total space, read from the system block on the player.
#include <gtest/gtest.h>

#include <vector>

#include "device/fake_player.h"
#include "media/space.h"
#include "system_image.h"

namespace velk {
namespace {

using test::FakePlayer;
using test::SystemImage;

std::vector<int> Range(int from, int to) {
    std::vector<int> out;
    for (int g = from; g < to; ++g) out.push_back(g);
    return out;
}

TEST(Space, FreeBlocksCountTheirWholeBlockBytes) {
    FakePlayer player({{0xEC, 0xE3}});
    SystemImage img;
    img.Chips({{0xEC, 0xE3}}).Signed().Used(Range(0, 412));
    player->Store(0, 0, img.bytes);

    EXPECT_EQ(check_Flash_fat_space(), 819200);
    EXPECT_EQ(Media().space.chip_free_bytes[0], 819200);
    // Every block counts toward the total, used or not.
    EXPECT_EQ(Total_Flash_space(), 4194304);
}

TEST(Space, EachChipGetsItsOwnFigureAndAbsentChipsNone) {
    FakePlayer player({{0xEC, 0x73}, {0xEC, 0x75}, {0xEC, 0x75}});
    SystemImage img;
    // The player reports a third chip, block 0 only two: the third stays out.
    img.Chips({{0xEC, 0x73}, {0xEC, 0x75}})
        .Signed()
        .Used(Range(0, 1000))
        .Used({1024, 1025, 3071, 3070});
    player->Store(0, 0, img.bytes);
    Media().space.chip_free_bytes = {1, 2, 3, 4};

    EXPECT_EQ(check_Flash_fat_space(), (24 + 2044) * 16384);
    EXPECT_EQ(Media().space.chip_free_bytes,
              (std::array<std::int32_t, 4>{24 * 16384, 2044 * 16384, 0, 0}));
    EXPECT_EQ(Total_Flash_space(), (1024 + 2048) * 16384);
}

TEST(Space, NoSystemBlockGivesZeroAndKeepsTheLastFigures) {
    for (bool erased : {false, true}) {
        SCOPED_TRACE(erased);
        FakePlayer player({{0xEC, 0x73}});
        SystemImage img;
        if (erased) img.bytes.fill(0xFF);
        img.bytes[511] = erased ? 0xFF : 0;
        player->Store(0, 0, img.bytes);
        Media().space.chip_free_bytes = {1, 2, 3, 4};

        EXPECT_EQ(check_Flash_fat_space(), 0);
        EXPECT_EQ(Total_Flash_space(), 0);
        EXPECT_EQ(Media().space.chip_free_bytes, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
    }
}

TEST(Space, TheLargestMediaFitsTheResult) {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> chips(4, {0xEC, 0x79});
    FakePlayer player(chips);
    SystemImage img;
    img.Chips(chips).Signed();
    player->Store(0, 0, img.bytes);
    EXPECT_EQ(Total_Flash_space(), 536870912);
    // Only the blocks the bitmap can hold are ever free.
    EXPECT_EQ(check_Flash_fat_space(), 16384 * 16384);
}

}  // namespace
}  // namespace velk
