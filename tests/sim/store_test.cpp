// An image file's erased blocks: zeros at once, their disk given back later in a
// batch, and never at the cost of a block written again in the meantime.
#include <gtest/gtest.h>

#include "sim/player.h"
#include "support/temp_dir.h"
#include "wire_helpers.h"

namespace velk::sim {
namespace {

using namespace testing;

struct ErasedImage : ::testing::Test {
    test::TempDir dir;
    std::string path = dir.File("player.img");
    std::string error;
    void SetUp() override {
        PlayerConfig config;
        config.chips = {{0xEC, 0x76}};
        ASSERT_TRUE(Player::CreateImage(path, config, error)) << error;
    }
    std::unique_ptr<Player> Open() {
        auto player = Player::OpenImage(path, error);
        EXPECT_NE(player, nullptr) << error;
        return player;
    }
    bool Erase(Player& p, std::uint16_t block) { return Send(p, Token(opcode::kErase, block, 0)); }
};

// The tables' way: the same blocks erased and written again over and over, with
// other blocks erased and left between, enough of them to give disk back while open.
TEST_F(ErasedImage, BlocksWrittenAgainAfterTheirEraseKeepTheirData) {
    {
        auto player = Open();
        ASSERT_NE(player, nullptr);
        for (std::uint16_t b = 100; b < 200; ++b)
            ASSERT_TRUE(WriteBlock(*player, b, Pattern(16384, 9)));
        for (std::uint8_t round = 1; round <= 40; ++round) {
            for (std::uint16_t b = 1; b <= 3; ++b) {
                ASSERT_TRUE(Erase(*player, b));
                ASSERT_TRUE(WriteBlock(*player, b, Pattern(16384, static_cast<std::uint8_t>(round + b))));
            }
            ASSERT_TRUE(Erase(*player, static_cast<std::uint16_t>(100 + round)));
            for (std::uint16_t b = 1; b <= 3; ++b) {
                ASSERT_EQ(ReadPages(*player, 0, b * 32u, 16384),
                          Pattern(16384, static_cast<std::uint8_t>(round + b)))
                    << "round " << int{round} << ", block " << b;
            }
        }
        // More erased blocks than a batch, while the ones just written are still
        // recorded as erased.
        for (std::uint16_t b = 141; b < 200; ++b) ASSERT_TRUE(Erase(*player, b));
        ASSERT_TRUE(Erase(*player, 4));  // erased and partly written: only the rest is erased
        ASSERT_TRUE(WriteBlock(*player, 4, Pattern(4096, 5)));
        for (std::uint16_t b = 1; b <= 3; ++b)
            EXPECT_EQ(ReadPages(*player, 0, b * 32u, 16384), Pattern(16384, static_cast<std::uint8_t>(40 + b)));
    }
    auto player = Open();
    ASSERT_NE(player, nullptr);
    for (std::uint16_t b = 1; b <= 3; ++b) {
        EXPECT_EQ(ReadPages(*player, 0, b * 32u, 16384), Pattern(16384, static_cast<std::uint8_t>(40 + b))) << b;
        EXPECT_EQ(player->nand().EraseCount(0, b), 40u);
    }
    std::vector<std::uint8_t> block4 = Pattern(4096, 5);
    block4.resize(16384, 0xFF);
    EXPECT_EQ(ReadPages(*player, 0, 4 * 32u, 16384), block4);
    EXPECT_EQ(ReadPages(*player, 0, 101 * 32u, 99 * 16384), std::vector<std::uint8_t>(99 * 16384, 0xFF));
    EXPECT_EQ(ReadPages(*player, 0, 100 * 32u, 16384), Pattern(16384, 9));
    EXPECT_EQ(player->nand().violations(), 0u);
}

}  // namespace
}  // namespace velk::sim
