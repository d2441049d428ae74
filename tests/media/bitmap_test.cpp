// The block bitmap: bit layout, the lowest-free search, marking, and the search
// hint's invalidation.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "device/fake_player.h"
#include "media/bitmap.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "system_image.h"

namespace velk {
namespace {

constexpr int kPrimary = sysblk::kBitmapPrimary;
constexpr int kSecond = sysblk::kBitmapSecond;

// A media of the given chip types, set up in memory, every bit clear.
struct Bitmap : ::testing::Test {
    void Use(std::vector<int> chip_types) {
        ResetMediaState();
        DropFreeBlockHint();
        MediaState& m = Media();
        m.space.chip_count = static_cast<int>(chip_types.size());
        for (std::size_t c = 0; c < chip_types.size(); ++c) {
            ApplyGeometry(m.chips[c], chip_types[c]);
            m.total_blocks += m.chips[c].blocks;
        }
    }
    std::uint8_t& Byte(int area, int index) {
        return Media().system_block[static_cast<std::size_t>(area + index)];
    }
    void SetAll(int from_g, int to_g) {
        for (int g = from_g; g < to_g; ++g)
            Byte(kPrimary, g / 8) |= static_cast<std::uint8_t>(1u << (g % 8));
    }
    void TearDown() override { DropFreeBlockHint(); }
};

TEST_F(Bitmap, BitNineIsMaskTwoOfByteOneInBothCopies) {
    Use({2});
    Byte(kSecond, 500) = 0x5A;  // past T/8 = 128: never written
    MarkBlock(9, 1);
    for (int area : {kPrimary, kSecond}) {
        EXPECT_EQ(Byte(area, 0), 0);
        EXPECT_EQ(Byte(area, 1), 0x02);
        EXPECT_EQ(Byte(area, 2), 0);
    }
    EXPECT_EQ(Byte(kSecond, 500), 0x5A);
    EXPECT_EQ(IsBlockUsed(9), 1);
    EXPECT_EQ(IsBlockUsed(8), 0);
    EXPECT_EQ(IsBlockUsed(10), 0);
}

TEST_F(Bitmap, MarkingBringsTheSecondCopyToThePrimary) {
    Use({5, 5});
    for (int i = 0; i < 2048; ++i) Byte(kPrimary, i) = static_cast<std::uint8_t>(i * 31);
    MarkBlock(0x4000 | 77, 1);
    EXPECT_TRUE(std::equal(Media().system_block.begin() + kPrimary,
                           Media().system_block.begin() + kPrimary + 2048,
                           Media().system_block.begin() + kSecond));
}

TEST_F(Bitmap, MarkThenUnmarkRestoresThePrimaryCopy) {
    Use({5});
    SetAll(0, 40);
    const auto before = Media().system_block;
    MarkBlock(100, 1);
    MarkBlock(100, 0);
    EXPECT_TRUE(std::equal(before.begin() + kPrimary, before.begin() + kPrimary + 2048,
                           Media().system_block.begin() + kPrimary));
    MarkBlock(200, 0);  // already free: stays free
    EXPECT_EQ(IsBlockUsed(200), 0);
    MarkBlock(200, 7);  // any mode but 1 frees
    EXPECT_EQ(IsBlockUsed(200), 0);
}

TEST_F(Bitmap, FirstFreeBlockIsReturnedAsABlockAddress) {
    struct Case {
        std::vector<int> chips;
        int first_free;
        int address;
    };
    const Case cases[] = {
        {{1, 1}, 0, 0x0000},     {{1, 1}, 1023, 0x03FF},    {{1, 1}, 1024, 0x4000},
        {{1, 1}, 2047, 0x43FF},  {{1, 1, 1}, 2048, 0x8000}, {{2, 2, 2, 2}, 3072, 0xC000},
        {{5, 5}, 16383, 0x5FFF}, {{0, 5}, 512, 0x4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_free);
        Use(c.chips);
        SetAll(0, c.first_free);
        EXPECT_EQ(FindFreeBlock(), c.address);
    }
}

TEST_F(Bitmap, NoClearBitBelowTheTotalMeansNoFreeBlock) {
    Use({1, 1});
    SetAll(0, 2048);
    EXPECT_EQ(FindFreeBlock(), -1);
    // Clear bits past T belong to no block.
    Byte(kPrimary, 256) = 0;
    Byte(kPrimary, 300) = 0;
    EXPECT_EQ(FindFreeBlock(), -1);
}

TEST_F(Bitmap, AddressesOfNoPresentBlockChangeNothing) {
    Use({2, 2});
    const auto before = Media().system_block;
    for (int address : {0x8000, 0xC000, 0x4000 | 1024, 0x3FFF, -1, 0x10000}) {
        SCOPED_TRACE(address);
        MarkBlock(address, 1);
        EXPECT_EQ(Media().system_block, before);
    }
    EXPECT_EQ(IsBlockUsed(-1), 1);
    EXPECT_EQ(IsBlockUsed(2048), 1);
}

TEST_F(Bitmap, AllocatingEveryBlockGivesEachOnceInOrder) {
    Use({5, 5});
    SetAll(0, 5);
    std::vector<int> got;
    for (int a = FindFreeBlock(); a != -1; a = FindFreeBlock()) {
        ASSERT_LT(got.size(), 16384u);
        got.push_back(a);
        MarkBlock(a, 1);
    }
    ASSERT_EQ(got.size(), 16384u - 5);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const int g = static_cast<int>(i) + 5;
        ASSERT_EQ(got[i], g < 8192 ? g : (0x4000 | (g - 8192)));
    }
}

// Four 128 MB chips have more blocks than a bitmap copy has bits: blocks past the
// bitmap are never handed out and never marked.
TEST_F(Bitmap, BlocksPastTheBitmapAreNeverHandedOut) {
    Use({5, 5, 5, 5});
    SetAll(0, 16384);
    EXPECT_EQ(FindFreeBlock(), -1);
    const auto before = Media().system_block;
    MarkBlock(0x8000, 0);
    MarkBlock(0x8000, 1);
    EXPECT_EQ(Media().system_block, before);
    EXPECT_EQ(IsBlockUsed(20000), 1);
}

// The search resumes where it stopped; every way the bitmap can lose a bit below
// that point must send it back.
TEST_F(Bitmap, TheSearchSeesBitsFreedBelowWhereItStopped) {
    Use({2});
    SetAll(0, 300);
    ASSERT_EQ(FindFreeBlock(), 300);

    MarkBlock(17, 0);
    EXPECT_EQ(FindFreeBlock(), 17);
    MarkBlock(17, 1);
    EXPECT_EQ(FindFreeBlock(), 300);

    // The image replaced wholesale, the way a reset or a new format does.
    Media().system_block.fill(0);
    EXPECT_EQ(FindFreeBlock(), 0);
    SetAll(0, 300);
    ASSERT_EQ(FindFreeBlock(), 300);
    Byte(kPrimary, 0) = 0xFE;
    EXPECT_EQ(FindFreeBlock(), 0);

    // A different media behind the same image.
    SetAll(0, 300);
    ASSERT_EQ(FindFreeBlock(), 300);
    Use({3});
    SetAll(0, 100);
    EXPECT_EQ(FindFreeBlock(), 100);
}

TEST_F(Bitmap, AReloadDiscardsUnwrittenMarksAndTheSearchFollowsIt) {
    test::FakePlayer player({{0xEC, 0x73}});
    test::SystemImage img;
    img.Chips({{0xEC, 0x73}}).Signed().Used({0, 1, 2, 3});
    player->Store(0, 0, img.bytes);
    ASSERT_EQ(Read_Flash_Info(), 1);
    for (int i = 0; i < 100; ++i) MarkBlock(FindFreeBlock(), 1);
    ASSERT_EQ(FindFreeBlock(), 104);

    ASSERT_EQ(Read_Flash_Info(), 1);
    EXPECT_EQ(IsBlockUsed(50), 0);
    EXPECT_EQ(FindFreeBlock(), 4);
}

}  // namespace
}  // namespace velk
