// Faults the simulated player can be told to show, and its clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "wire_helpers.h"

namespace velk::sim {
namespace {

using namespace testing;

// Arms one fault on a simulated player, drives it through the wire calls, then checks what was
// reported and what reached the flash. Each player is made fresh within its test or case, so its
// counts start at zero. A power-cut test arms the cut, runs the call that hits it, restores power
// and only then reads back, because a vanished player refuses transfers. The clock test needs no
// fault.
const std::vector<std::uint8_t> kErasedBlock(16384, 0xFF);

TEST(Faults, RefusingEveryTransferChangesNothing) {
    auto player = MakePlayer();
    player->RefuseAllTransfers();
    std::array<std::uint8_t, 512> buffer{};
    std::uint32_t count = 99;
    EXPECT_FALSE(player->BulkWrite(kCommandPipe, Token(opcode::kErase, 1, 0), count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(WriteBlock(*player, 1, Pattern(16384, 1)));
    EXPECT_FALSE(player->BulkRead(kDataInPipe, buffer, count));
    EXPECT_EQ(player->nand().operations(), 0u);
    // One erase token, 33 transfers for the block write (a token and 32 pages) and one read make
    // 35, so WriteBlock keeps sending after a refusal.
    EXPECT_EQ(player->transfers(), 35u) << "refused transfers are counted all the same";

    player->RefuseAllTransfers(false);
    EXPECT_EQ(ReadPages(*player, 0, 32, 16384), kErasedBlock);
}

TEST(Faults, AFailedTransferHasNoEffectAndTheOthersGoThrough) {
    struct Case {
        const char* what;
        std::uint64_t fail;    // transfer index within a block write: 0 token, 1.. pages
        int programmed_pages;  // pages of the block that reach the flash
    };
    // Transfer 0 is the token, so page 5, counted from 0, is transfer 6, and losing it leaves the
    // other 31 pages. Without the token none of the 32 pages is programmed, though all are still
    // sent.
    for (const Case c :
         {Case{"the setup token", 0, 0}, Case{"page 5", 6, 31}, Case{"the last page", 32, 31}}) {
        auto player = MakePlayer();
        player->FailTransfer(c.fail);
        const auto data = Pattern(16384, 2);
        EXPECT_FALSE(WriteBlock(*player, 1, data)) << c.what;
        int programmed = 0;
        for (int p = 0; p < 32; ++p) programmed += player->nand().IsProgrammed(0, 32 + p) ? 1 : 0;
        EXPECT_EQ(programmed, c.programmed_pages) << c.what;
        EXPECT_EQ(player->transfers(), 33u);
    }
}

TEST(Faults, PowerCutInsideABlockWriteKeepsThePagesBeforeIt) {
    for (const int pages_before_cut : {0, 1, 17, 31}) {
        auto player = MakePlayer();
        const auto data = Pattern(16384, 3);
        // The count is of flash operations, not transfers: the token uses none of it, so 17 lets
        // 17 pages be programmed and the cut falls on the next.
        player->CutPowerAfter(static_cast<std::uint64_t>(pages_before_cut));
        EXPECT_FALSE(WriteBlock(*player, 2, data));
        EXPECT_TRUE(player->vanished());
        EXPECT_EQ(player->nand().operations(), static_cast<std::uint64_t>(pages_before_cut));

        // Gone: every transfer fails, the token too.
        std::uint32_t count = 0;
        EXPECT_FALSE(player->BulkWrite(kCommandPipe, Token(opcode::kReadId, 0, 0), count));

        player->RestorePower();
        const auto back = ReadPages(*player, 0, 64, 16384);
        ASSERT_EQ(back.size(), 16384u);
        const auto cut = static_cast<std::ptrdiff_t>(pages_before_cut) * 512;
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + cut, data.begin())) << pages_before_cut;
        EXPECT_TRUE(std::all_of(back.begin() + cut, back.end(), [](auto b) { return b == 0xFF; }))
            << pages_before_cut;
    }
}

TEST(Faults, PowerCutAtAnEraseCanLeaveItHalfDone) {
    struct Case {
        int partial_pages;
        int erased_pages;
    };
    // Asking for 64 pages erases just the 32 the block has. With 0 the data stays whole and no
    // erase is counted; 10 pages already count as one.
    for (const Case c : {Case{0, 0}, Case{10, 10}, Case{64, 32}}) {
        auto player = MakePlayer();
        const auto data = Pattern(16384, 4);
        ASSERT_TRUE(WriteBlock(*player, 3, data));
        // Counting starts at this call, so the 32 programs above do not use it up and 0 puts the
        // cut on the very next operation, the erase.
        player->CutPowerAfter(0, c.partial_pages);
        std::uint32_t count = 0;
        EXPECT_FALSE(player->BulkWrite(kCommandPipe, Token(opcode::kErase, 3, 0), count));
        player->RestorePower();
        const auto back = ReadPages(*player, 0, 96, 16384);
        const auto erased = static_cast<std::ptrdiff_t>(c.erased_pages) * 512;
        EXPECT_TRUE(
            std::all_of(back.begin(), back.begin() + erased, [](auto b) { return b == 0xFF; }));
        EXPECT_TRUE(std::equal(back.begin() + erased, back.end(), data.begin() + erased));
        EXPECT_EQ(player->nand().EraseCount(0, 3), c.partial_pages > 0 ? 1u : 0u);
    }
}

TEST(Faults, OnlyTheOperationAtTheCutIsPartial) {
    auto player = MakePlayer();
    ASSERT_TRUE(WriteBlock(*player, 4, Pattern(16384, 5)));
    // The 8 pages are for an erase that meets the cut. Here a program meets it, and the later
    // erase finds the player gone, so block 4 must stay whole.
    player->CutPowerAfter(0, 8);
    EXPECT_FALSE(WriteBlock(*player, 5, Pattern(16384, 6)));  // the cut falls on a program
    EXPECT_FALSE(Send(*player, Token(opcode::kErase, 4, 0)));
    player->RestorePower();
    EXPECT_EQ(ReadPages(*player, 0, 4 * 32, 16384), Pattern(16384, 5));
}

TEST(Clock, PausesAreCountedWithTheTransfersBeforeThem) {
    auto player = MakePlayer();
    player->Sleep1ms();
    Send(*player, Token(opcode::kBadBlocks, 0, 0));
    player->Sleep1ms();
    Reply(*player, opcode::kReadId);  // two more transfers
    player->Sleep1ms();
    EXPECT_EQ(player->clock_ms(), 3u);
    ASSERT_EQ(player->pauses().size(), 3u);
    // Each pause records how many transfers came before it: 0 at first, 1 after the token, then 1
    // + 2 = 3 after the reply.
    EXPECT_EQ(player->pauses()[0].after_transfers, 0u);
    EXPECT_EQ(player->pauses()[1].after_transfers, 1u);
    EXPECT_EQ(player->pauses()[2].after_transfers, 3u);
}

}  // namespace
}  // namespace velk::sim
