// What the simulated player answers on its pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "wire_helpers.h"

namespace velk::sim {
namespace {

using namespace testing;

// The chips a player is built with and the bytes its reply must begin with; everything after head
// is expected to be zero.
struct ReadIdCase {
    std::vector<ChipId> chips;
    std::vector<std::uint8_t> head;
};

TEST(ReadId, ReplyHoldsTheCountThenMakerAndDevicePerChip) {
    const std::vector<ReadIdCase> cases = {
        {{{0xEC, 0x73}}, {1, 0xEC, 0x73}},
        {{{0x98, 0xE6}, {0xEC, 0x79}}, {2, 0x98, 0xE6, 0xEC, 0x79}},
        {{{0xEC, 0x79}, {0xEC, 0x79}, {0xEC, 0x79}, {0xEC, 0x79}},
         {4, 0xEC, 0x79, 0xEC, 0x79, 0xEC, 0x79, 0xEC, 0x79}},
        {{{0x12, 0x34}}, {1, 0x12, 0x34}},  // unknown codes are reported as they are
    };
    for (const ReadIdCase& c : cases) {
        auto player = MakePlayer(c.chips);
        ASSERT_TRUE(Send(*player, Token(opcode::kReadId, 0, 0)));
        std::array<std::uint8_t, 512> reply{};
        // Filling the buffer with 0xAA makes any byte the player leaves unwritten show up, since
        // the comparison below wants zeros after the listed chips.
        reply.fill(0xAA);
        std::uint32_t count = 0;
        ASSERT_TRUE(player->BulkRead(kDataInPipe, reply, count));
        EXPECT_EQ(count, 512u);
        std::vector<std::uint8_t> expected(512, 0);
        std::copy(c.head.begin(), c.head.end(), expected.begin());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply.begin()))
            << int(c.head[0]) << " chips";
    }
}

TEST(BadBlocks, ReplyListsAscendingAndEndsWithFFFFUnlessFull) {
    struct Case {
        std::vector<std::uint16_t> bad;
        // How many entries the reply should hold once bad is sorted and freed of duplicates: at
        // two bytes each, 256 fill the 512-byte reply.
        std::size_t listed;
    };
    // Four 128 MB chips have room for any list.
    std::vector<std::uint16_t> many(300);
    // The addresses run 0x8001, 0x8004 and so on to 0x8382, distinct and already ascending, so the
    // lowest 256 are simply the first 256.
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<std::uint16_t>(0x8000 + 3 * i + 1);
    const std::vector<std::uint16_t> full(many.begin(), many.begin() + 256);
    const std::vector<Case> cases = {
        {{}, 0},
        {{0x4003, 0x0005, 0x0005}, 2},  // merged and sorted
        {full, 256},                    // no room for an end mark
        {many, 256},
    };
    for (const Case& c : cases) {
        auto player = MakePlayer({{0xEC, 0x79}, {0xEC, 0x79}, {0xEC, 0x79}, {0xEC, 0x79}}, c.bad);
        ASSERT_NE(player, nullptr);
        const auto reply = Reply(*player, opcode::kBadBlocks);
        std::vector<std::uint16_t> expected = c.bad;
        // std::unique drops only neighbouring duplicates, so the sort has to come first: {0x4003,
        // 0x0005, 0x0005} becomes 0x0005, 0x4003, and the entries from index 2 on must then read
        // 0xFFFF.
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        for (std::size_t i = 0; i < c.listed; ++i)
            EXPECT_EQ(LoadLe16(reply, 2 * i), expected[i]) << i;
        for (std::size_t i = c.listed; i < 256; ++i) ASSERT_EQ(LoadLe16(reply, 2 * i), 0xFFFF) << i;
    }
}

TEST(WriteAndRead, ABlockWrittenPageByPageReadsBackWholeOrByPage) {
    struct Case {
        ChipId chip;
        int pages_per_block;
    };
    // The chips under test differ in pages per block, and each sits behind a chip with 32, so a
    // player that used chip 0's geometry throughout would misplace the 16-page case.
    for (const Case c : {Case{{0xEC, 0xE6}, 16}, Case{{0x98, 0x75}, 32}}) {
        auto player = MakePlayer({{0xEC, 0x73}, c.chip});
        const std::size_t block_bytes = static_cast<std::size_t>(c.pages_per_block) * 512;
        const auto data = Pattern(block_bytes, 3);
        ASSERT_TRUE(WriteBlock(*player, MakeBlockAddress(1, 7), data));

        // Writes name a block but reads name a page of the chip, so block 7 starts at page 7 * 16
        // = 112 in the first case and at 7 * 32 = 224 in the second.
        const auto first_page = static_cast<std::uint32_t>(7 * c.pages_per_block);
        EXPECT_EQ(ReadPages(*player, 1, first_page, static_cast<std::uint32_t>(block_bytes)), data);
        for (int p = 0; p < c.pages_per_block; ++p) {
            const auto page =
                ReadPages(*player, 1, first_page + static_cast<std::uint32_t>(p), 512);
            ASSERT_TRUE(std::equal(page.begin(), page.end(), data.begin() + p * 512)) << p;
        }
        // Chip 0 and the neighbouring blocks stay erased.
        EXPECT_EQ(ReadPages(*player, 0, first_page, 512), std::vector<std::uint8_t>(512, 0xFF));
        EXPECT_EQ(ReadPages(*player, 1, first_page - 1, 512), std::vector<std::uint8_t>(512, 0xFF));
        EXPECT_EQ(
            ReadPages(*player, 1, first_page + static_cast<std::uint32_t>(c.pages_per_block), 512),
            std::vector<std::uint8_t>(512, 0xFF));
        EXPECT_EQ(player->protocol_errors(), 0u);
    }
}

TEST(WriteAndRead, CountsAreWhatADriverReports) {
    auto player = MakePlayer();
    std::uint32_t count = 0;
    // 700 bytes are one full page and 188 bytes of a second, so two 512-byte transfers offer more
    // than the setup expects.
    const auto setup = Token(opcode::kWriteSetup, 2, 700);
    ASSERT_TRUE(player->BulkWrite(kCommandPipe, setup, count));
    EXPECT_EQ(count, 64u);
    const auto data = Pattern(512, 1);
    ASSERT_TRUE(player->BulkWrite(kDataOutPipe, data, count));
    EXPECT_EQ(count, 512u);
    ASSERT_TRUE(player->BulkWrite(kDataOutPipe, data, count));
    EXPECT_EQ(count, 188u) << "only what the setup still expects is taken";
    EXPECT_FALSE(player->BulkWrite(kDataOutPipe, data, count)) << "nothing more is expected";
    EXPECT_EQ(count, 0u);

    // The partial last page is programmed, padded with 0xFF.
    const auto back = ReadPages(*player, 0, 2 * 32 + 1, 512);
    // ReadPages returns an empty vector on failure, so the size has to hold before the iterator
    // arithmetic below.
    ASSERT_EQ(back.size(), 512u);
    // Both transfers sent the same buffer from its start, so the second page begins with data's
    // first bytes.
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 188, data.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 188, back.end(), [](auto b) { return b == 0xFF; }));
}

TEST(WriteAndRead, AReadLongerThanTheBufferContinuesOnTheNextRead) {
    auto player = MakePlayer();
    const auto data = Pattern(16384, 9);
    ASSERT_TRUE(WriteBlock(*player, 1, data));
    // Page 35 is page 3 of block 1. The 1000 bytes do not fit the 600-byte buffer, so the player
    // must keep its place between two reads.
    ASSERT_TRUE(Send(*player, Token(opcode::kRead, 32 + 3, 1000)));  // from the middle of the block
    std::array<std::uint8_t, 600> buffer{};
    std::uint32_t count = 0;
    ASSERT_TRUE(player->BulkRead(kDataInPipe, buffer, count));
    EXPECT_EQ(count, 600u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + 3 * 512));
    ASSERT_TRUE(player->BulkRead(kDataInPipe, buffer, count));
    EXPECT_EQ(count, 400u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 400, data.begin() + 3 * 512 + 600));
    EXPECT_FALSE(player->BulkRead(kDataInPipe, buffer, count)) << "the read is used up";
}

TEST(WriteAndRead, AReadStopsAtTheChipsEnd) {
    auto player = MakePlayer({{0xEC, 0xE3}});  // 512 blocks x 16 pages
    const std::uint32_t last_page = 512 * 16 - 1;
    // Page 8191 is the chip's last, so of the 2048 bytes asked for only its 512 come back;
    // ReadPages cuts its result to the count reported.
    EXPECT_EQ(ReadPages(*player, 0, last_page, 2048).size(), 512u);
    EXPECT_TRUE(ReadPages(*player, 0, last_page + 1, 512).empty());
}

TEST(Token, FieldsComeFromTheirBytesAndTheRestIsIgnored) {
    auto player = MakePlayer({{0xEC, 0x73}, {0xEC, 0x73}, {0xEC, 0x73}});
    const auto data = Pattern(16384, 5);
    ASSERT_TRUE(WriteBlock(*player, MakeBlockAddress(2, 2), data));
    auto token = Token(opcode::kRead, 70, 512, 2);
    token[10] = 0x55;  // no field
    // The length ends at byte 9 and the chip takes bytes 11 and 12, which leaves byte 10 and
    // everything from 13 on without meaning.
    std::fill(token.begin() + 13, token.end(), std::uint8_t{0x77});
    ASSERT_TRUE(Send(*player, token));
    std::array<std::uint8_t, 512> page{};
    std::uint32_t count = 0;
    ASSERT_TRUE(player->BulkRead(kDataInPipe, page, count));
    EXPECT_TRUE(
        std::equal(page.begin(), page.end(), data.begin() + 6 * 512));  // page 70 = block 2, page 6
}

TEST(Token, EraseTakesTheWholeBlockAddress) {
    auto player = MakePlayer({{0xEC, 0x73}, {0xEC, 0x73}});
    // Address 0x4005 is block 5 of chip 1. Block 5 of chip 0 gets other data, so an erase that
    // dropped the chip bits would hit it and be noticed.
    ASSERT_TRUE(WriteBlock(*player, 0x4005, Pattern(16384, 1)));
    ASSERT_TRUE(WriteBlock(*player, 0x0005, Pattern(16384, 2)));
    // The token's own chip field stays 0 here; the chip comes from the address alone.
    ASSERT_TRUE(Send(*player, Token(opcode::kErase, 0x4005, 0)));
    EXPECT_EQ(ReadPages(*player, 1, 5 * 32, 16384), std::vector<std::uint8_t>(16384, 0xFF));
    EXPECT_EQ(ReadPages(*player, 0, 5 * 32, 16384), Pattern(16384, 2));
    EXPECT_EQ(player->nand().EraseCount(1, 5), 1u);
    EXPECT_EQ(player->nand().EraseCount(0, 5), 0u);
}

TEST(Token, WhatTheFirmwareCannotUseIsIgnoredAndCounted) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> token;
    };
    auto bad_constant = Token(opcode::kErase, 1, 0);
    bad_constant[1] = 0;
    const auto short_token = Token(opcode::kErase, 1, 0);
    const std::vector<Case> cases = {
        {"short token", {short_token.begin(), short_token.begin() + 63}},
        {"constant byte not 1", {bad_constant.begin(), bad_constant.end()}},
        {"unknown opcode",
         [] {
             auto t = Token(9, 1, 0);
             return std::vector<std::uint8_t>(t.begin(), t.end());
         }()},
        {"erase of a missing chip",
         [] {
             auto t = Token(opcode::kErase, 0x4001, 0);
             return std::vector<std::uint8_t>(t.begin(), t.end());
         }()},
        {"erase past the last block",
         [] {
             // MakePlayer's default chip has blocks 0 to 1023, so 1024 is the first address past
             // them.
             auto t = Token(opcode::kErase, 1024, 0);
             return std::vector<std::uint8_t>(t.begin(), t.end());
         }()},
        {"erase address above 16 bits",
         [] {
             // Cut to 16 bits, 0x10001 would name block 1, the one written below.
             auto t = Token(opcode::kErase, 0x10001, 0);
             return std::vector<std::uint8_t>(t.begin(), t.end());
         }()},
    };
    for (const Case& c : cases) {
        // A new player for each case lets the error count be checked as exactly 1. Block 1 holds
        // data because several of the tokens would erase it if they were taken.
        auto player = MakePlayer();
        ASSERT_TRUE(WriteBlock(*player, 1, Pattern(16384, 4)));
        std::uint32_t count = 0;
        // The transfer itself succeeds and reports every byte sent, 63 for the short token; only
        // protocol_errors() tells that the token was dropped.
        EXPECT_TRUE(player->BulkWrite(kCommandPipe, c.token, count)) << c.what;
        EXPECT_EQ(count, c.token.size()) << c.what;
        EXPECT_EQ(player->protocol_errors(), 1u) << c.what;
        EXPECT_EQ(player->nand().EraseCount(0, 1), 0u) << c.what;
        EXPECT_EQ(ReadPages(*player, 0, 32, 16384), Pattern(16384, 4)) << c.what;
    }
}

TEST(Token, ReadsOfNothingAndWrongPipesFail) {
    auto player = MakePlayer();
    std::array<std::uint8_t, 512> buffer{};
    std::uint32_t count = 7;
    EXPECT_FALSE(player->BulkRead(kDataInPipe, buffer, count)) << "nothing pending";
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(Send(*player, Token(opcode::kRead, 0, 512, 3)));  // no chip 3
    EXPECT_FALSE(player->BulkRead(kDataInPipe, buffer, count));
    ASSERT_TRUE(Send(*player, Token(opcode::kReadId, 0, 0)));
    // The three transfers on wrong pipes must leave the pending ReadId reply alone, as the last
    // read of the test confirms.
    EXPECT_FALSE(player->BulkRead(1, buffer, count));
    EXPECT_FALSE(player->BulkWrite(0, buffer, count));
    EXPECT_FALSE(player->BulkWrite(2, buffer, count));
    EXPECT_TRUE(player->BulkRead(kDataInPipe, buffer, count))
        << "the reply waits for the right pipe";
}

TEST(Token, ANewTokenEndsAWriteSetupCutShort) {
    auto player = MakePlayer();
    const auto data = Pattern(1024, 8);
    ASSERT_TRUE(Send(*player, Token(opcode::kWriteSetup, 3, 16384)));
    std::uint32_t count = 0;
    ASSERT_TRUE(player->BulkWrite(kDataOutPipe, std::span(data).first(512), count));
    ASSERT_TRUE(
        player->BulkWrite(kDataOutPipe, std::span(data).subspan(512, 100), count));  // partial page
    ASSERT_TRUE(Send(*player, Token(opcode::kReadId, 0, 0)));
    EXPECT_FALSE(player->BulkWrite(kDataOutPipe, data, count));
    EXPECT_TRUE(player->nand().IsProgrammed(0, 3 * 32));
    // The 100 bytes were still short of a full page when the new token came, so they are dropped.
    // The 188 bytes in CountsAreWhatADriverReports are programmed, by contrast, because they
    // complete the length their setup gave.
    EXPECT_FALSE(player->nand().IsProgrammed(0, 3 * 32 + 1));
}

}  // namespace
}  // namespace velk::sim
