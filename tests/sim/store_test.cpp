// An image file's erased blocks: zeros at once, their disk given back later in a
// batch, and never at the cost of a block written again in the meantime. Pages
// programmed into an erased block reach the file together, and are seen as programmed
// from the moment they are taken, whatever comes between.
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
                ASSERT_TRUE(
                    WriteBlock(*player, b, Pattern(16384, static_cast<std::uint8_t>(round + b))));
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
            EXPECT_EQ(ReadPages(*player, 0, b * 32u, 16384),
                      Pattern(16384, static_cast<std::uint8_t>(40 + b)));
    }
    auto player = Open();
    ASSERT_NE(player, nullptr);
    for (std::uint16_t b = 1; b <= 3; ++b) {
        EXPECT_EQ(ReadPages(*player, 0, b * 32u, 16384),
                  Pattern(16384, static_cast<std::uint8_t>(40 + b)))
            << b;
        EXPECT_EQ(player->nand().EraseCount(0, b), 40u);
    }
    std::vector<std::uint8_t> block4 = Pattern(4096, 5);
    block4.resize(16384, 0xFF);
    EXPECT_EQ(ReadPages(*player, 0, 4 * 32u, 16384), block4);
    EXPECT_EQ(ReadPages(*player, 0, 101 * 32u, 99 * 16384),
              std::vector<std::uint8_t>(99 * 16384, 0xFF));
    EXPECT_EQ(ReadPages(*player, 0, 100 * 32u, 16384), Pattern(16384, 9));
    EXPECT_EQ(player->nand().violations(), 0u);
}

std::vector<std::uint8_t> And(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(a[i] & b[i]);
    return a;
}

std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> data, std::size_t bytes) {
    data.resize(bytes, 0xFF);
    return data;
}

int ProgrammedPages(const Player& p, int first_page, int count) {
    int n = 0;
    for (int page = first_page; page < first_page + count; ++page)
        n += p.nand().IsProgrammed(0, page);
    return n;
}

// A block written only in part stays open to more pages; reads, other blocks, a
// second write of it and an erase must each find it as programmed so far.
TEST_F(ErasedImage, APartlyWrittenBlockMeetsReadsWritesAndErases) {
    const auto first = Padded(Pattern(3 * 512 + 100, 1), 4 * 512);
    const auto second = Pattern(16384, 2);
    {
        auto player = Open();
        ASSERT_NE(player, nullptr);
        ASSERT_TRUE(WriteBlock(*player, 10, Pattern(3 * 512 + 100, 1)));
        EXPECT_EQ(ProgrammedPages(*player, 10 * 32, 32), 4);
        EXPECT_EQ(ReadPages(*player, 0, 10 * 32, 16384), Padded(first, 16384));

        ASSERT_TRUE(WriteBlock(*player, 11, Pattern(16384, 3)));
        ASSERT_TRUE(WriteBlock(*player, 10, second));
        EXPECT_EQ(player->nand().violations(), 4u);

        ASSERT_TRUE(WriteBlock(*player, 12, Pattern(1024, 4)));
        ASSERT_TRUE(Erase(*player, 12));
        EXPECT_EQ(ProgrammedPages(*player, 12 * 32, 32), 0);
        EXPECT_EQ(ReadPages(*player, 0, 12 * 32, 16384), std::vector<std::uint8_t>(16384, 0xFF));
        ASSERT_TRUE(WriteBlock(*player, 13, Pattern(2048, 5)));  // left open at the close
    }
    auto player = Open();
    ASSERT_NE(player, nullptr);
    auto expected_10 = second;
    const auto anded = And(first, second);
    std::copy(anded.begin(), anded.end(), expected_10.begin());
    EXPECT_EQ(ReadPages(*player, 0, 10 * 32, 16384), expected_10);
    EXPECT_EQ(ReadPages(*player, 0, 11 * 32, 16384), Pattern(16384, 3));
    EXPECT_EQ(ReadPages(*player, 0, 12 * 32, 16384), std::vector<std::uint8_t>(16384, 0xFF));
    EXPECT_EQ(ReadPages(*player, 0, 13 * 32, 16384), Padded(Pattern(2048, 5), 16384));
    EXPECT_EQ(ProgrammedPages(*player, 10 * 32, 4 * 32), 32 + 32 + 0 + 4);
    EXPECT_EQ(player->nand().EraseCount(0, 12), 1u);
    EXPECT_EQ(player->nand().violations(), 4u);
}

// An erase cut short leaves the block's first pages erased and the rest programmed:
// writing the block again takes the erased pages as they come and ANDs the others.
TEST_F(ErasedImage, APartErasedBlockIsProgrammedAfreshOnlyWhereErased) {
    const auto before = Pattern(16384, 7);
    const auto after = Pattern(16384, 8);
    auto expected = And(before, after);
    std::copy_n(after.begin(), 5 * 512, expected.begin());
    {
        auto player = Open();
        ASSERT_NE(player, nullptr);
        ASSERT_TRUE(WriteBlock(*player, 30, before));
        player->CutPowerAfter(0, 5);
        EXPECT_FALSE(Erase(*player, 30));
        player->RestorePower();
        ASSERT_TRUE(WriteBlock(*player, 30, after));
        EXPECT_EQ(ReadPages(*player, 0, 30 * 32, 16384), expected);
        EXPECT_EQ(player->nand().violations(), 27u);
    }
    auto player = Open();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(ReadPages(*player, 0, 30 * 32, 16384), expected);
    EXPECT_EQ(ProgrammedPages(*player, 30 * 32, 32), 32);
}

// The pages of a block taken before a power cut are in the file, even when the
// player is closed without the power coming back; none after the cut are.
TEST_F(ErasedImage, APowerCutInsideABlockLeavesThePagesBeforeItInTheFile) {
    const auto data = Pattern(16384, 6);
    for (const int before_cut : {0, 5, 31}) {
        SCOPED_TRACE(before_cut);
        {
            auto player = Open();
            ASSERT_NE(player, nullptr);
            ASSERT_TRUE(Erase(*player, 20));
            player->CutPowerAfter(static_cast<std::uint64_t>(before_cut));
            EXPECT_FALSE(WriteBlock(*player, 20, data));
        }
        auto player = Open();
        ASSERT_NE(player, nullptr);
        const auto cut = static_cast<std::size_t>(before_cut) * 512;
        auto expected = data;
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(cut), expected.end(),
                  std::uint8_t{0xFF});
        EXPECT_EQ(ReadPages(*player, 0, 20 * 32, 16384), expected);
        EXPECT_EQ(ProgrammedPages(*player, 20 * 32, 32), before_cut);
        // Finishing the block programs only the pages before the cut a second time.
        const auto violations = player->nand().violations();
        ASSERT_TRUE(WriteBlock(*player, 20, data));
        EXPECT_EQ(player->nand().violations() - violations, static_cast<std::uint64_t>(before_cut));
        EXPECT_EQ(ReadPages(*player, 0, 20 * 32, 16384), data);
    }
}

}  // namespace
}  // namespace velk::sim
