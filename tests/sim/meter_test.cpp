// The link meter: the NAND work the simulator counts, the counts of the link layer, and
// the time model that prices them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/media_state.h"
#include "platform/journal_link.h"
#include "platform/link_model.h"
#include "platform/meter.h"
#include "platform/platform.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"
#include "wire_helpers.h"

namespace velk {
namespace {

using sim::testing::Token;
namespace model = platform::model;

constexpr std::uint32_t kBlockBytes = 16384;  // 0x73: 32 pages of 512 bytes a block

// ---- What the simulated firmware counts --------------------------------------------------

struct WorkCase {
    const char* what;
    std::function<void(sim::Player&)> act;
    sim::NandWork expected;
};

TEST(NandWork, CountsWhatReachesTheFlashOnly) {
    using namespace sim::testing;
    const std::vector<WorkCase> cases = {
        {"a block written",
         [](sim::Player& p) { WriteBlock(p, 5, Pattern(kBlockBytes, 1)); },
         {32, 0, 0}},
        {"a block written only in part: its last page padded",
         [](sim::Player& p) { WriteBlock(p, 5, Pattern(1000, 1)); },
         {2, 0, 0}},
        {"three pages in one transfer",
         [](sim::Player& p) { ReadPages(p, 0, 64, 1536); },
         {0, 3, 0}},
        {"one page in four transfers",
         [](sim::Player& p) {
             Send(p, Token(sim::opcode::kRead, 64, 512));
             std::array<std::uint8_t, 128> part{};
             std::uint32_t count = 0;
             for (int i = 0; i < 4; ++i) p.BulkRead(sim::kDataInPipe, part, count);
         },
         {0, 1, 0}},
        {"a read cut short at the chip's end",
         [](sim::Player& p) { ReadPages(p, 0, 32 * 1024 - 1, 4096); },
         {0, 1, 0}},
        {"the same block erased twice",
         [](sim::Player& p) {
             Send(p, Token(sim::opcode::kErase, 7, 0));
             Send(p, Token(sim::opcode::kErase, 7, 0));
         },
         {0, 0, 2}},
        {"a bad block is neither erased nor programmed",
         [](sim::Player& p) {
             Send(p, Token(sim::opcode::kErase, 3, 0));
             WriteBlock(p, 3, Pattern(kBlockBytes, 2));
         },
         {0, 0, 0}},
        {"no such block",
         [](sim::Player& p) { Send(p, Token(sim::opcode::kErase, 0x4001, 0)); },
         {0, 0, 0}},
        {"replies are no NAND work",
         [](sim::Player& p) {
             std::array<std::uint8_t, 512> reply{};
             std::uint32_t count = 0;
             Send(p, Token(sim::opcode::kReadId, 0, 0));
             p.BulkRead(sim::kDataInPipe, reply, count);
             Send(p, Token(sim::opcode::kBadBlocks, 0, 0));
             p.BulkRead(sim::kDataInPipe, reply, count);
         },
         {0, 0, 0}},
        {"the program that meets a power cut does not count",
         [](sim::Player& p) {
             p.CutPowerAfter(3);
             WriteBlock(p, 5, Pattern(kBlockBytes, 3));
         },
         {3, 0, 0}},
    };
    for (const WorkCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto player = MakePlayer({{0xEC, 0x73}}, {3});
        c.act(*player);
        EXPECT_EQ(player->work().page_programs, c.expected.page_programs);
        EXPECT_EQ(player->work().page_reads, c.expected.page_reads);
        EXPECT_EQ(player->work().erases, c.expected.erases);
    }
}

// ---- The time model ------------------------------------------------------------------------

struct PriceCase {
    model::Speed speed;
    std::uint64_t bytes;
    double seconds;
};

TEST(TimeModel, ATransferIsWholePacketsAndAtLeastOneFrame) {
    constexpr double kFrame = 1e-3;
    constexpr double kMicroframe = 125e-6;
    const std::vector<PriceCase> cases = {
        {model::Speed::Full, 0, kFrame},  // a zero-length packet still takes its frame
        {model::Speed::Full, 64, kFrame},
        {model::Speed::Full, 512, kFrame},
        {model::Speed::Full, 19 * 64, kFrame},
        {model::Speed::Full, 19 * 64 + 1, kFrame * 20 / 19},
        {model::Speed::Full, 16384, kFrame * 256 / 19},
        {model::Speed::Full, 8192 + 1, kFrame * 129 / 19},
        {model::Speed::High, 0, kMicroframe},
        {model::Speed::High, 64, kMicroframe},
        {model::Speed::High, 512, kMicroframe},
        {model::Speed::High, 13 * 512, kMicroframe},
        {model::Speed::High, 13 * 512 + 1, kMicroframe * 14 / 13},
        {model::Speed::High, 16384, kMicroframe * 32 / 13},
    };
    for (const PriceCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes at " +
                     (c.speed == model::Speed::Full ? "full" : "high") + " speed");
        EXPECT_DOUBLE_EQ(model::TransferSeconds(c.speed, c.bytes), c.seconds);
    }
}

TEST(TimeModel, StreamsAtTheBulkRateAndPricesTheNandInSeries) {
    EXPECT_DOUBLE_EQ(model::StreamSeconds(model::Speed::Full, 1'216'000), 1.0);
    EXPECT_DOUBLE_EQ(model::StreamSeconds(model::Speed::High, 53'248'000), 1.0);
    // A page alone waits out the rest of its frame; a whole block fills its frames.
    EXPECT_LT(model::StreamSeconds(model::Speed::Full, 512),
              model::TransferSeconds(model::Speed::Full, 512));
    EXPECT_DOUBLE_EQ(model::StreamSeconds(model::Speed::Full, 16384),
                     model::TransferSeconds(model::Speed::Full, 16384));
    EXPECT_DOUBLE_EQ(model::NandSeconds(32, 0, 1, 0), 32 * 200e-6 + 2e-3);
    EXPECT_DOUBLE_EQ(model::NandSeconds(0, 32, 0, 2), 32 * 25e-6 + 2e-3);

    EXPECT_DOUBLE_EQ(platform::LeastTime(VELK_SPEED_FULL, 1'216'000, 1, 1, 1),
                     1.0 + 200e-6 + 25e-6 + 2e-3);
    EXPECT_DOUBLE_EQ(platform::LeastTime(VELK_SPEED_HIGH, 53'248'000, 0, 0, 0), 1.0);
    EXPECT_EQ(platform::LeastTime(2, 0, 0, 0, 0), -1);
    EXPECT_EQ(platform::LeastTime(VELK_SPEED_FULL, -1, 0, 0, 0), -1);
    EXPECT_EQ(platform::LeastTime(VELK_SPEED_FULL, 0, 0, 0, -0.5), -1);
}

// ---- The meter at the link layer -------------------------------------------------------------

bool Write(platform::Handle h, int pipe, std::span<const std::uint8_t> bytes) {
    std::uint32_t count = 0;
    return platform::BulkWrite(h, pipe, bytes, count);
}

bool Read(platform::Handle h, std::span<std::uint8_t> buffer) {
    std::uint32_t count = 0;
    return platform::BulkRead(h, 0, buffer, count);
}

// A block written as the library writes it: a write setup, then 512-byte pages.
void WriteBlock(platform::Handle h, std::uint16_t address) {
    const std::vector<std::uint8_t> data = sim::testing::Pattern(kBlockBytes, 4);
    Write(h, 3, Token(sim::opcode::kWriteSetup, address, kBlockBytes));
    for (std::size_t at = 0; at < data.size(); at += 512)
        Write(h, 1, std::span(data).subspan(at, 512));
}

TEST(LinkMeter, CountsTransfersBytesTokensAndPausesAndTheNandWork) {
    test::SimPlayerFixture fixture;
    const platform::Handle h = Media().device_handle;
    WriteBlock(h, 9);
    std::array<std::uint8_t, 512> reply{};
    Write(h, 3, Token(sim::opcode::kReadId, 0, 0));
    Read(h, reply);
    for (int i = 0; i < 3; ++i) Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    Write(h, 3, Token(sim::opcode::kErase, 10, 0));
    std::array<std::uint8_t, 64> not_a_token{};
    not_a_token[0] = sim::opcode::kErase;  // without the constant 1
    Write(h, 3, not_a_token);
    platform::Sleep1ms();
    platform::Sleep1ms();

    const velk_meter m = platform::ReadMeter();
    EXPECT_EQ(m.transfers[0], 1u);
    EXPECT_EQ(m.transfers[1], 32u);
    EXPECT_EQ(m.transfers[3], 7u);
    EXPECT_EQ(m.bytes[0], 512u);
    EXPECT_EQ(m.bytes[1], kBlockBytes);
    EXPECT_EQ(m.bytes[3], 7u * 64);
    EXPECT_EQ(m.tokens[sim::opcode::kWriteSetup], 1u);
    EXPECT_EQ(m.tokens[sim::opcode::kReadId], 1u);
    EXPECT_EQ(m.tokens[sim::opcode::kErase], 4u);
    EXPECT_EQ(m.tokens[sim::opcode::kRead], 0u);
    EXPECT_EQ(m.other_tokens, 1u);
    EXPECT_EQ(m.pauses, 2u);
    EXPECT_EQ(m.nand_known, 1);
    EXPECT_EQ(m.page_programs, 32u);
    EXPECT_EQ(m.page_reads, 0u);
    EXPECT_EQ(m.erases, 4u);
    EXPECT_EQ(m.erase_max_block, 3u);
    // Every transfer fits a frame at either speed.
    EXPECT_DOUBLE_EQ(m.link_s[VELK_SPEED_FULL], 40 * 1e-3);
    EXPECT_DOUBLE_EQ(m.link_s[VELK_SPEED_HIGH], 40 * 125e-6);
    EXPECT_DOUBLE_EQ(m.estimate_s[VELK_SPEED_FULL], 40 * 1e-3 + model::NandSeconds(32, 0, 4, 2));
}

TEST(LinkMeter, AFailedTransferTakesItsFrameButMovesNothing) {
    test::SimPlayerFixture fixture;
    fixture.player().RefuseAllTransfers();
    Write(Media().device_handle, 3, Token(sim::opcode::kErase, 9, 0));
    const velk_meter m = platform::ReadMeter();
    EXPECT_EQ(m.transfers[3], 1u);
    EXPECT_EQ(m.bytes[3], 0u);
    EXPECT_EQ(m.tokens[sim::opcode::kErase], 0u);
    EXPECT_EQ(m.erases, 0u);
    EXPECT_DOUBLE_EQ(m.link_s[VELK_SPEED_FULL], 1e-3);
}

TEST(LinkMeter, BeginsAfreshOnAResetAndOnEveryAttach) {
    test::SimPlayerFixture fixture;
    const platform::Handle h = Media().device_handle;
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    platform::ResetMeter(false);
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    velk_meter m = platform::ReadMeter();
    EXPECT_EQ(m.transfers[3], 1u);
    EXPECT_EQ(m.erases, 1u);
    EXPECT_EQ(m.erase_max_block, 1u) << "the erases before the reset are not this session's";

    // A second link to the same player goes on counting its work.
    const platform::Handle second = platform::OpenLink(platform::kLinkName);
    Write(second, 3, Token(sim::opcode::kErase, 9, 0));
    platform::CloseLink(second);
    m = platform::ReadMeter();
    EXPECT_EQ(m.erases, 2u);
    EXPECT_EQ(m.erase_max_block, 2u);

    // Behind a link that is no simulated player the NAND work is unknown.
    auto script = std::make_shared<test::Script>();
    platform::AttachLink([script] { return std::make_unique<test::ScriptedLink>(script); });
    m = platform::ReadMeter();
    EXPECT_EQ(m.transfers[3], 0u);
    EXPECT_EQ(m.nand_known, 0);
    const platform::Handle scripted = platform::OpenLink(platform::kLinkName);
    Write(scripted, 3, Token(sim::opcode::kErase, 9, 0));
    platform::CloseLink(scripted);
    m = platform::ReadMeter();
    EXPECT_EQ(m.tokens[sim::opcode::kErase], 1u);
    EXPECT_EQ(m.nand_known, 0);
    EXPECT_EQ(m.erases, 0u);
}

TEST(LinkMeter, CountsTheJournalsOwnReads) {
    test::SimPlayerFixture fixture;
    const platform::Handle h = Media().device_handle;
    test::TempDir dir;
    const std::string journal = (dir.path() / "undo.journal").string();
    ASSERT_TRUE(platform::BeginJournal(h, journal));
    platform::ResetMeter(false);
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    const velk_meter m = platform::ReadMeter();
    // The chips once, then the block page by page, then the erase itself.
    EXPECT_EQ(m.tokens[sim::opcode::kReadId], 1u);
    EXPECT_EQ(m.tokens[sim::opcode::kRead], 32u);
    EXPECT_EQ(m.tokens[sim::opcode::kErase], 1u);
    EXPECT_EQ(m.page_reads, 32u);
    EXPECT_EQ(m.erases, 1u);
    EXPECT_TRUE(platform::EndJournal());
}

}  // namespace
}  // namespace velk
