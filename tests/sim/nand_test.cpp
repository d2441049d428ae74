// The NAND rules the simulated chips keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "wire_helpers.h"

namespace velk::sim {
namespace {

using namespace testing;

using PageBytes = std::array<std::uint8_t, kPageBytes>;

PageBytes Filled(std::uint8_t value) {
    PageBytes p;
    p.fill(value);
    return p;
}

// Expects the read to succeed, also for a bad block, which reads as zeros. The buffer starts as
// zeros too, so without this check a refused read would look like a bad block.
PageBytes Read(const Nand& nand, int chip, int page) {
    PageBytes p{};
    EXPECT_TRUE(nand.ReadPage(chip, page, p));
    return p;
}

TEST(Nand, GeometryFollowsTheDeviceCode) {
    struct Case {
        std::uint8_t device;
        int blocks;
        int pages_per_block;
    };
    // The last two codes, 0x00 and 0x5A, also get a geometry, 1024 blocks of 16 pages, and keep
    // their own code in it.
    for (const Case c :
         {Case{0xE3, 512, 16}, Case{0xE6, 1024, 16}, Case{0x73, 1024, 32}, Case{0x75, 2048, 32},
          Case{0x76, 4096, 32}, Case{0x79, 8192, 32}, Case{0x00, 1024, 16}, Case{0x5A, 1024, 16}}) {
        const ChipGeometry g = GeometryOf(c.device);
        EXPECT_EQ(g.blocks, c.blocks) << std::hex << int(c.device);
        EXPECT_EQ(g.pages_per_block, c.pages_per_block) << std::hex << int(c.device);
        EXPECT_EQ(g.device_code, c.device);
    }
}

TEST(Nand, ProgrammingOnlyClearsBitsAndASecondProgramIsAViolation) {
    auto player = MakePlayer();
    Nand& nand = player->nand();
    EXPECT_EQ(Read(nand, 0, 40), Filled(0xFF)) << "a new chip is erased";

    ASSERT_EQ(nand.ProgramPage(0, 40, Filled(0xF0)), FlashResult::Done);
    EXPECT_EQ(Read(nand, 0, 40), Filled(0xF0));
    EXPECT_EQ(nand.violations(), 0u);

    // A second program without an erase is carried out and reported as Done; only the violation
    // count tells of it. Bits can go from 1 to 0 only: 0xF0 and 0x3C leave 0x30.
    ASSERT_EQ(nand.ProgramPage(0, 40, Filled(0x3C)), FlashResult::Done);
    EXPECT_EQ(Read(nand, 0, 40), Filled(0x30)) << "the AND of both";
    EXPECT_EQ(nand.violations(), 1u);

    ASSERT_EQ(nand.EraseBlock(0, 1), FlashResult::Done);  // pages 32..63
    EXPECT_EQ(Read(nand, 0, 40), Filled(0xFF));
    EXPECT_FALSE(nand.IsProgrammed(0, 40));
    ASSERT_EQ(nand.ProgramPage(0, 40, Filled(0x0F)), FlashResult::Done);
    EXPECT_EQ(Read(nand, 0, 40), Filled(0x0F));
    // The count is a running total. The erase makes the page programmable again but does not take
    // back the earlier violation.
    EXPECT_EQ(nand.violations(), 1u) << "programming after an erase is allowed";
}

// On the first chip a block has 16 pages, so block 1 is pages 16 to 31. Pages 15 and 32 are its
// direct neighbours and must keep their bytes when it is erased.
TEST(Nand, EraseCountsArePerBlockAndEraseTouchesOnlyItsBlock) {
    auto player = MakePlayer({{0xEC, 0xE6}, {0x98, 0x79}});
    Nand& nand = player->nand();
    ASSERT_EQ(nand.ProgramPage(0, 15, Filled(0x11)), FlashResult::Done);  // last page of block 0
    ASSERT_EQ(nand.ProgramPage(0, 32, Filled(0x22)), FlashResult::Done);  // first page of block 2
    for (int i = 0; i < 3; ++i) ASSERT_EQ(nand.EraseBlock(0, 1), FlashResult::Done);
    ASSERT_EQ(nand.EraseBlock(1, 8191), FlashResult::Done);

    EXPECT_EQ(nand.EraseCount(0, 1), 3u);
    EXPECT_EQ(nand.EraseCount(0, 0), 0u);
    EXPECT_EQ(nand.EraseCount(1, 8191), 1u);
    EXPECT_EQ(nand.EraseCount(1, 1), 0u);
    EXPECT_EQ(Read(nand, 0, 15), Filled(0x11));
    EXPECT_EQ(Read(nand, 0, 32), Filled(0x22));
    // Two programs and four erases, over both chips. Reads are not counted.
    EXPECT_EQ(nand.operations(), 6u);

    const PlayerStats stats = player->Stats();
    ASSERT_EQ(stats.chips.size(), 2u);
    EXPECT_EQ(stats.chips[0].erase_total, 3u);
    EXPECT_EQ(stats.chips[0].erase_max, 3u);
    // Only one of the chip's 1024 blocks was ever erased, so the median stays 0 while total and
    // maximum are both 3.
    EXPECT_EQ(stats.chips[0].erase_median, 0u);
    EXPECT_EQ(stats.chips[1].blocks, 8192);
    EXPECT_EQ(stats.chips[1].id.maker, 0x98);
}

TEST(Nand, BadBlocksReadAsZerosAndRefuseEraseAndProgram) {
    auto player = MakePlayer({{0xEC, 0x73}, {0xEC, 0x73}}, {0x4002});
    Nand& nand = player->nand();
    EXPECT_TRUE(nand.IsBad(1, 2));
    EXPECT_FALSE(nand.IsBad(0, 2));
    // Page 64 is the first page of block 2, at 32 pages a block.
    EXPECT_EQ(Read(nand, 1, 64), Filled(0x00));
    EXPECT_EQ(nand.ProgramPage(1, 64, Filled(0x55)), FlashResult::Refused);
    EXPECT_EQ(nand.EraseBlock(1, 2), FlashResult::Refused);
    EXPECT_EQ(nand.EraseCount(1, 2), 0u);
    // One refused program and one refused erase. Reading the bad block was no attempt, and its
    // erase count did not move.
    EXPECT_EQ(nand.bad_block_attempts(), 2u);
    EXPECT_EQ(Read(nand, 0, 64), Filled(0xFF)) << "the same block of the other chip is good";
}

TEST(Nand, AGrownBadBlockLosesItsDataAndJoinsTheQuerysList) {
    auto player = MakePlayer({{0xEC, 0x73}, {0xEC, 0x73}}, {0x4002});
    Nand& nand = player->nand();
    ASSERT_EQ(nand.ProgramPage(0, 5 * 32, Filled(0x55)), FlashResult::Done);
    // The block held data and was good until now. From here it reads as zeros and refuses erases,
    // like one that was bad from the start.
    EXPECT_TRUE(nand.GrowBadBlock(0, 5));
    EXPECT_EQ(Read(nand, 0, 5 * 32), Filled(0x00));
    EXPECT_EQ(nand.EraseBlock(0, 5), FlashResult::Refused);
    EXPECT_EQ(nand.bad_blocks(), (std::vector<std::uint16_t>{0x0005, 0x4002}))
        << "in address order";
    EXPECT_FALSE(nand.GrowBadBlock(0, 5)) << "bad already";
    // The chip's blocks run from 0 to 1023, so 1024 is the first that does not exist.
    EXPECT_FALSE(nand.GrowBadBlock(1, 1024)) << "no such block";
    EXPECT_FALSE(nand.GrowBadBlock(2, 0)) << "no such chip";
}

// Small in-memory stores are reused: a new player must start erased, with no erase
// counts and no programmed pages, whatever the one before it held.
TEST(Nand, APlayerOnAReusedStoreStartsBlank) {
    // Each round drops its player at the end, so a later round may get the store that an earlier
    // one has filled.
    for (int round = 0; round < 3; ++round) {
        auto player = MakePlayer({{0xEC, 0xE3}}, {});
        Nand& nand = player->nand();
        // Steps of 97 sample 85 of the 8192 pages. As 97 is odd, the samples fall on differing
        // places within the 16-page blocks.
        for (int page = 0; page < nand.geometry(0).pages(); page += 97) {
            EXPECT_EQ(Read(nand, 0, page), Filled(0xFF)) << "round " << round << ", page " << page;
            EXPECT_FALSE(nand.IsProgrammed(0, page));
        }
        EXPECT_EQ(nand.EraseCount(0, 3), 0u);
        EXPECT_EQ(nand.violations(), 0u);
        for (int page = 0; page < nand.geometry(0).pages(); page += 97) {
            ASSERT_EQ(nand.ProgramPage(0, page, Filled(0x12)), FlashResult::Done);
        }
        // Leaves an erase count on block 3 for the next round to find if the store is not blanked.
        // Page 0 lies in another block and is still programmed, so the program after this adds a
        // violation as well.
        ASSERT_EQ(nand.EraseBlock(0, 3), FlashResult::Done);
        ASSERT_EQ(nand.ProgramPage(0, 0, Filled(0x12)), FlashResult::Done);  // a violation
    }
}

TEST(Nand, AddressesOutsideTheChipsAreRefused) {
    auto player = MakePlayer({{0xEC, 0xE3}});
    Nand& nand = player->nand();
    PageBytes p{};
    // The page before the first, the page after the last (512 * 16 = 8192), a chip past the only
    // one, and a negative chip.
    for (const auto& [chip, page] :
         {std::pair{0, -1}, std::pair{0, 512 * 16}, std::pair{1, 0}, std::pair{-1, 0}}) {
        EXPECT_FALSE(nand.ReadPage(chip, page, p));
        EXPECT_EQ(nand.ProgramPage(chip, page, p), FlashResult::Refused);
    }
    EXPECT_EQ(nand.EraseBlock(0, 512), FlashResult::Refused);
    EXPECT_EQ(nand.EraseBlock(1, 0), FlashResult::Refused);
    // Refused calls do not count as operations.
    EXPECT_EQ(nand.operations(), 0u);
}

TEST(Nand, ABadChipSetMakesNoPlayer) {
    struct Case {
        const char* what;
        std::vector<ChipId> chips;
        std::vector<std::uint16_t> bad;
    };
    const std::vector<Case> cases = {
        {"no chips", {}, {}},
        {"five chips", std::vector<ChipId>(5), {}},
        {"bad block past the chip", {{0xEC, 0xE3}}, {512}},
        {"bad block of a missing chip", {{0xEC, 0x79}}, {0x4000}},
        {"too many bad blocks",
         {{0xEC, 0x79}},
         [] {
             // Lists blocks 1, 2, 3 and so on, one more than allowed. They are all different, so
             // no duplicate can be the cause of the refusal.
             std::vector<std::uint16_t> v(kMaxBadBlocks + 1);
             for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(i + 1);
             return v;
         }()},
    };
    for (const Case& c : cases) {
        PlayerConfig config;
        config.chips = c.chips;
        config.bad_blocks = c.bad;
        std::string error;
        // A refused configuration gives a null player and a reason in error, not one without the
        // other.
        EXPECT_EQ(Player::InMemory(config, &error), nullptr) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(Nand, SeededBadBlocksAreRepeatableDistinctAndSpareBlockZero) {
    const std::vector<ChipId> chips = {{0xEC, 0xE3}, {0xEC, 0xE3}};
    // The list depends on the chips, the seed and the count alone, so the same three give the same
    // blocks again.
    const auto drawn = DrawBadBlocks(chips, 42, 40);
    EXPECT_EQ(drawn, DrawBadBlocks(chips, 42, 40));
    EXPECT_NE(drawn, DrawBadBlocks(chips, 43, 40));
    ASSERT_EQ(drawn.size(), 40u);
    EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()));
    EXPECT_EQ(std::set<std::uint16_t>(drawn.begin(), drawn.end()).size(), drawn.size());
    for (const std::uint16_t a : drawn) {
        EXPECT_LT(AddressChip(a), 2);
        // Block 0 of either chip is never drawn, which leaves 511 candidates on a chip of 512
        // blocks.
        EXPECT_GT(AddressBlock(a), 0);
        EXPECT_LT(AddressBlock(a), 512);
    }
    // More than there are blocks: every block but the first of each chip.
    EXPECT_EQ(DrawBadBlocks({{{0xEC, 0xE3}}}, 1, 5000).size(), 511u);

    PlayerConfig config;
    config.chips = {{0xEC, 0x79}};
    config.bad_blocks = {7};
    config.bad_seed = 9;
    config.seeded_bad_count = 20;
    auto player = Player::InMemory(config);
    ASSERT_NE(player, nullptr);
    // The listed block and the 20 drawn ones are joined. The sum of 21 holds only when none of the
    // drawn blocks is block 7.
    EXPECT_EQ(player->nand().bad_blocks().size(), 21u);
    EXPECT_TRUE(player->nand().IsBad(0, 7));
}

}  // namespace
}  // namespace velk::sim
