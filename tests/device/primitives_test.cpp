// Byte-exact wire traffic of the command tokens and raw flash primitives.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "device/link.h"
#include "device/primitives.h"
#include "fake_player.h"
#include "media/identify.h"
#include "wire/byte_order.h"

namespace velk {
namespace {

using test::FakePlayer;
using test::LinkEvent;
using Kind = LinkEvent::Kind;

// Pads the given leading bytes with zeros to the 64 of a token, so a comparison also proves that
// the unlisted bytes are zero.
std::vector<std::uint8_t> Token(std::vector<std::uint8_t> head) {
    head.resize(64, 0);
    return head;
}

// The byte values all differ within each field, so a swapped or shifted byte shows. Address is at
// offset 2, length at 6 and chip at 11, little-endian: 0x0302 becomes 02 03. Byte 10 stays zero.
TEST(CommandToken, FieldsAtTheirOffsetsAndNothingElse) {
    const CommandToken t = MakeToken(Opcode::Read, 0x11223344, 0x55667788, 0x0302);
    const std::vector<std::uint8_t> want =
        Token({1, 1, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0, 0x02, 0x03});
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin(), t.end()), want);
}

TEST(Primitives, FlashReadSendsPageLengthAndChipThenReadsTheData) {
    FakePlayer player({{0xEC, 0x79}, {0xEC, 0x79}, {0xEC, 0x79}});
    std::array<std::uint8_t, 512> page{};
    page.fill(0x5A);
    player->Store(2, 70, page);
    std::array<std::uint8_t, 512> buf{};

    EXPECT_EQ(FlashRead(2, 70, buf.data(), 512), 512);

    const auto& ev = player->events;
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, Kind::Write);
    EXPECT_EQ(ev[0].pipe, kPipeCommand);
    // Page 70 is at offset 2, the length 512 (0x0200) at 6 as 00 02, and chip 2 at 11.
    EXPECT_EQ(ev[0].bytes, Token({1, 1, 70, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 2, 0}));
    EXPECT_EQ(ev[1].kind, Kind::Read);
    EXPECT_EQ(ev[1].pipe, kPipeDataIn);
    EXPECT_EQ(ev[1].bytes.size(), 512u);
    EXPECT_EQ(buf, page);
}

// The address goes out undivided, 0x4005 as 05 40, with the chip field left at zero. The length
// 16384 is 0x4000, sent as 00 40; an erase carries no length.
TEST(Primitives, CommandsWithoutReplySendTheWholeBlockAddress) {
    FakePlayer player;
    EXPECT_EQ(FlashErase(0x4005), 1);
    EXPECT_EQ(FillCommandToken(0x4005, 16384), 1);

    const auto& ev = player->events;
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].bytes, Token({3, 1, 0x05, 0x40, 0, 0}));
    EXPECT_EQ(ev[1].bytes, Token({0, 1, 0x05, 0x40, 0, 0, 0x00, 0x40, 0, 0}));
    EXPECT_EQ(ev[1].pipe, kPipeCommand);
}

TEST(Primitives, QueriesReadA512ByteReplyAndOnlyTheBadBlockQueryPauses) {
    struct Case {
        const char* name;
        int (*call)(std::span<std::uint8_t, kReplyBytes>);
        std::uint8_t opcode;
        bool pauses;
    };
    const Case cases[] = {
        {"ReadFlashID", &ReadFlashID, 2, false},
        {"Check_Bad_Block_Flash", &Check_Bad_Block_Flash, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new player for each case, so the first event is this query's token.
        FakePlayer player({{0xEC, 0x75}});
        player->bad_blocks.fill(0xFF);
        StoreLe16(player->bad_blocks, 0, 0x4005);
        std::array<std::uint8_t, 512> reply{};

        EXPECT_EQ(c.call(reply), 512);

        std::vector<Kind> kinds;
        for (const auto& e : player->events) kinds.push_back(e.kind);
        const std::vector<Kind> want = c.pauses
                                           ? std::vector<Kind>{Kind::Write, Kind::Sleep, Kind::Read}
                                           : std::vector<Kind>{Kind::Write, Kind::Read};
        EXPECT_EQ(kinds, want);
        // A query token has nothing but its opcode and the 1 after it.
        EXPECT_EQ(player->events.front().bytes, Token({c.opcode, 1}));
        EXPECT_EQ(player->events.back().pipe, kPipeDataIn);
        EXPECT_EQ(player->events.back().bytes.size(), 512u);
        if (c.opcode == 2) {
            // One chip, then its maker and device codes.
            EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 3),
                      (std::vector<std::uint8_t>{1, 0xEC, 0x75}));
        } else {
            EXPECT_EQ(LoadLe16(reply, 0), 0x4005);
        }
    }
}

TEST(Primitives, FlashReadDoesNotPause) {
    FakePlayer player;
    std::array<std::uint8_t, 512> buf{};
    FlashRead(0, 0, buf.data(), 512);
    for (const auto& e : player->events) EXPECT_NE(e.kind, Kind::Sleep);
}

// Calls that return a reply give -1 when their token fails, and commands without a reply give 0.
TEST(Primitives, AFailedTokenIsReportedAndNothingFollowsIt) {
    struct Case {
        const char* name;
        int (*call)();
        int want;
    };
    // Static, so that the lambdas can use it without a capture; only captureless lambdas convert
    // to the plain function pointer in Case.
    static std::array<std::uint8_t, 512> buf;
    const Case cases[] = {
        {"ReadFlashID", [] { return ReadFlashID(buf); }, -1},
        {"Check_Bad_Block_Flash", [] { return Check_Bad_Block_Flash(buf); }, -1},
        {"FlashRead", [] { return FlashRead(0, 0, buf.data(), 512); }, -1},
        {"FillCommandToken", [] { return FillCommandToken(0, 16384); }, 0},
        {"FlashErase", [] { return FlashErase(0); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlayer player;
        // Index 0 is the token, the first transfer of a new player.
        player->fail_transfers = {0};
        EXPECT_EQ(c.call(), c.want);
        // One event in all: neither the reply nor the bad-block query's pause may follow.
        ASSERT_EQ(player->events.size(), 1u);
        EXPECT_FALSE(player->events[0].ok);
    }
}

TEST(Primitives, RepliesReportTheDriversCount) {
    FakePlayer player;
    player->read_count = 100;
    std::array<std::uint8_t, 512> buf{};
    EXPECT_EQ(FlashRead(0, 0, buf.data(), 512), 100);
    EXPECT_EQ(ReadFlashID(buf), 100);
    // The two calls above made four transfers, so index 4 is the coming token and 5 its reply.
    // Only the reply fails, and the result is the driver's count of 0, not the -1 of a failed
    // token.
    player->fail_transfers = {player->transfers + 1};
    player->failed_count = 0;
    EXPECT_EQ(Check_Bad_Block_Flash(buf), 0);  // a failed reply is judged by its content
}

// Zero and negative lengths succeed without a transfer, and with length 0 the pointer may be null.
TEST(Primitives, FastWriteOfNothingSendsNothing) {
    FakePlayer player;
    const std::uint8_t byte = 0;
    EXPECT_EQ(FlashFastWrite(&byte, 0), 0);
    EXPECT_EQ(FlashFastWrite(&byte, -5), 0);
    EXPECT_EQ(FlashFastWrite(nullptr, 0), 0);
    EXPECT_TRUE(player->events.empty());
}

TEST(Primitives, FastWriteSendsOnTheDataPipeAndReportsAFailedCount) {
    FakePlayer player;
    std::array<std::uint8_t, 512> page{};
    page.fill(7);
    // Here 0 means success; a failed write returns the count the driver gave, as the 200 below
    // shows.
    EXPECT_EQ(FlashFastWrite(page.data(), 512), 0);
    ASSERT_EQ(player->events.size(), 1u);
    EXPECT_EQ(player->events[0].pipe, kPipeDataOut);
    EXPECT_EQ(player->events[0].bytes, std::vector<std::uint8_t>(page.begin(), page.end()));

    player->fail_transfers = {player->transfers};
    player->failed_count = 200;
    EXPECT_EQ(FlashFastWrite(page.data(), 512), 200);
}

TEST(BulkTransfer, AnEmptyWriteNeverReachesTheDriver) {
    FakePlayer player;
    std::uint8_t byte = 0;
    for (int length : {0, -1}) {
        // A value no transfer here would produce, so finding it unchanged proves that the count
        // was not written.
        std::uint32_t count = 1234;
        EXPECT_EQ(BulkTransfer(&byte, length, kPipeDataOut, count, Direction::Write), 1);
        EXPECT_EQ(count, 1234u);
    }
    EXPECT_TRUE(player->events.empty());
    std::uint32_t count = 1234;
    EXPECT_EQ(BulkTransfer(&byte, 0, kPipeDataIn, count, Direction::Read), 1);
    EXPECT_EQ(player->events.size(), 1u);  // a read is never filtered by its length
}

struct BlockWriteCase {
    std::uint8_t device;
    int address;
    int pages;
};

class BlockWrite : public ::testing::TestWithParam<BlockWriteCase> {};

TEST_P(BlockWrite, AnnouncesTheBlockBytesThenSendsEveryPage) {
    const BlockWriteCase c = GetParam();
    // The tested device is the second chip and the addresses lie on it. The first has 32 pages per
    // block, so the 16-page cases fail if the wrong chip's geometry is used.
    FakePlayer player({{0xEC, 0x79}, {0xEC, c.device}});
    // Must come before the block write, which takes its page count from the chip geometry in the
    // media state; the traffic it causes is then cleared so that event 0 is the write token.
    ASSERT_EQ(Read_Flash_Card_Id(), 1);
    player->ClearEvents();
    std::vector<std::uint8_t> data(static_cast<std::size_t>(c.pages) * 512);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    // The byte pattern repeats every 256, which would make all pages alike; the page number in the
    // first byte lets a swapped or repeated page show.
    for (std::size_t i = 0; i < data.size(); i += 512) data[i] = static_cast<std::uint8_t>(i / 512);

    EXPECT_EQ(FlashBlockWrite(c.address, data.data()), c.pages);

    const auto& ev = player->events;
    ASSERT_EQ(ev.size(), static_cast<std::size_t>(c.pages) + 1);
    std::vector<std::uint8_t> token(64, 0);
    token[1] = 1;
    StoreLe32(token, 2, static_cast<std::uint32_t>(c.address));
    // 32 pages announce 16384 bytes, 16 pages 8192.
    StoreLe32(token, 6, static_cast<std::uint32_t>(c.pages * 512));
    EXPECT_EQ(ev[0].bytes, token);
    for (int i = 0; i < c.pages; ++i) {
        const auto& e = ev[static_cast<std::size_t>(i) + 1];
        EXPECT_EQ(e.pipe, kPipeDataOut);
        EXPECT_EQ(e.bytes,
                  std::vector<std::uint8_t>(data.begin() + i * 512, data.begin() + (i + 1) * 512));
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, BlockWrite,
                         ::testing::Values(BlockWriteCase{0xE6, 0x4003, 16},
                                           BlockWriteCase{0x79, 0x4003, 32},
                                           BlockWriteCase{0xE3, 0x4000, 16}));

TEST(BlockWriteGuard, AChipWithoutUsableGeometrySendsNoPages) {
    // Zero, negative, one above the 32 pages a block may have, and twice that.
    for (int pages : {0, -16, 33, 64}) {
        SCOPED_TRACE(pages);
        FakePlayer player;
        Media().chips[1].pages_per_block = pages;
        Media().chips[1].block_bytes = pages * 512;
        // Holds exactly 32 pages, so sending 33 or 64 would read past its end.
        const std::vector<std::uint8_t> data(16384, 0xAB);
        EXPECT_EQ(FlashBlockWrite(0x4000, data.data()), 0);
        // Only data pages are ruled out; whether a token is sent is left open.
        for (const auto& e : player->events) EXPECT_NE(e.pipe, kPipeDataOut);
    }
}

}  // namespace
}  // namespace velk
