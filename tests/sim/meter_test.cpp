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
    // Runs against a player made for this case alone, so no count carries over from the case
    // before.
    std::function<void(sim::Player&)> act;
    // In the order page programs, page reads, erases.
    sim::NandWork expected;
};

// The player has one chip of 1024 blocks of 32 pages, with block 3 bad. Programs are counted in
// pages, so 1000 bytes make two: 512 bytes, then 488 and padding. The read at the chip's end
// starts on page 32767, the last one, and though it asks for 4096 bytes, or eight pages, only one
// page exists to be read. Address 0x4001 names chip 1, which this player lacks, so its erase
// counts nothing.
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
             // One token asks for the whole page and four reads of 128 bytes fetch it. The count
             // follows pages taken from the flash, not transfers, so it stays at 1.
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
             // Every erase that is carried out counts, even when the block is blank already.
             Send(p, Token(sim::opcode::kErase, 7, 0));
             Send(p, Token(sim::opcode::kErase, 7, 0));
         },
         {0, 0, 2}},
        {"a bad block is neither erased nor programmed",
         [](sim::Player& p) {
             // Block 3 is the bad block given to MakePlayer below. Both the erase and the programs
             // are refused, so nothing is counted.
             Send(p, Token(sim::opcode::kErase, 3, 0));
             WriteBlock(p, 3, Pattern(kBlockBytes, 2));
         },
         {0, 0, 0}},
        {"no such block",
         [](sim::Player& p) { Send(p, Token(sim::opcode::kErase, 0x4001, 0)); },
         {0, 0, 0}},
        {"replies are no NAND work",
         [](sim::Player& p) {
             // Both replies are fetched in full, to show that 512 bytes going to the host need not
             // mean a page read.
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
             // Three page programs complete and the fourth meets the cut. Of the 32 pages sent,
             // only those three count.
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

// At full speed a packet holds 64 bytes and a frame 19 packets; at high speed it is 512 bytes and
// 13 packets a microframe. Bytes are rounded up to packets, and the price is packets divided by
// packets a frame, but at least one frame. So 1217 bytes are 20 packets and cost 20/19 of a frame,
// while 64 bytes cost a whole one. Beyond the first frame the price is not rounded up to whole
// frames.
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
    // Full speed streams 19 * 64 * 1000 = 1,216,000 bytes a second, high speed 13 * 512 * 8000 =
    // 53,248,000.
    EXPECT_DOUBLE_EQ(model::StreamSeconds(model::Speed::Full, 1'216'000), 1.0);
    EXPECT_DOUBLE_EQ(model::StreamSeconds(model::Speed::High, 53'248'000), 1.0);
    // A page alone waits out the rest of its frame; a whole block fills its frames.
    EXPECT_LT(model::StreamSeconds(model::Speed::Full, 512),
              model::TransferSeconds(model::Speed::Full, 512));
    // 16384 bytes are exactly 256 packets and more than one frame, so neither the rounding to
    // packets nor the one-frame minimum adds anything and both prices agree.
    EXPECT_DOUBLE_EQ(model::StreamSeconds(model::Speed::Full, 16384),
                     model::TransferSeconds(model::Speed::Full, 16384));
    // The arguments are programs, reads, erases and pauses, priced at 200 us, 25 us, 2 ms and 1 ms
    // and simply added. The 2 ms here is one erase; the 2 ms on the next line is two pauses.
    EXPECT_DOUBLE_EQ(model::NandSeconds(32, 0, 1, 0), 32 * 200e-6 + 2e-3);
    EXPECT_DOUBLE_EQ(model::NandSeconds(0, 32, 0, 2), 32 * 25e-6 + 2e-3);

    // One program, one read and one erase come on top of a second of streaming, with nothing
    // overlapping.
    EXPECT_DOUBLE_EQ(platform::LeastTime(VELK_SPEED_FULL, 1'216'000, 1, 1, 1),
                     1.0 + 200e-6 + 25e-6 + 2e-3);
    EXPECT_DOUBLE_EQ(platform::LeastTime(VELK_SPEED_HIGH, 53'248'000, 0, 0, 0), 1.0);
    // Input that makes no sense gives -1, which can't be mistaken for a time: first a speed that
    // is neither of the two, then a negative byte count, then a negative amount of work. The -0.5
    // must not be cut to zero and accepted.
    EXPECT_EQ(platform::LeastTime(2, 0, 0, 0, 0), -1);
    EXPECT_EQ(platform::LeastTime(VELK_SPEED_FULL, -1, 0, 0, 0), -1);
    EXPECT_EQ(platform::LeastTime(VELK_SPEED_FULL, 0, 0, 0, -0.5), -1);
}

// A step of a queued link: a transfer written (with its bytes), a read, or a pause.
struct Step {
    enum Kind { Write, Read, Pause } kind;
    int pipe = 3;
    std::vector<std::uint8_t> bytes;  // a write's bytes
    std::uint64_t read = 0;           // a read's count
};

// Copies the token's bytes into the step, so a temporary may be passed.
Step Sent(std::span<const std::uint8_t> token) {
    return {Step::Write, 3, {token.begin(), token.end()}, 0};
}
// Pipe 0 makes a read, any other pipe a write. The size is stored both as a count and as that many
// zero bytes, because QueuedSlots takes a read's size from the one and a write's from the other.
Step Data(std::uint64_t bytes, int pipe = 1) {
    return {pipe == 0 ? Step::Read : Step::Write, pipe, std::vector<std::uint8_t>(bytes), bytes};
}
Step Paused() {
    return {Step::Pause, 0, {}, 0};
}

// The expected totals are in packet slots, and unused slots of a frame that was ended early are
// included. They are therefore whole multiples of 19 or 13.
struct QueuedCase {
    const char* what;
    std::vector<Step> steps;
    std::uint64_t fs_slots;  // 19 a frame
    std::uint64_t hs_slots;  // 13 a microframe
};

// Plays the steps on one clock and returns all slots used once the queue has settled. Each call
// returns the slots it adds, but the last steps may still be queued, so the sum may fall short of
// the settled total and must never exceed it.
std::uint64_t QueuedSlots(model::Speed speed, const std::vector<Step>& steps) {
    model::QueuedClock clock(speed);
    std::uint64_t added = 0;
    for (const Step& step : steps) {
        if (step.kind == Step::Pause) {
            added += clock.Pause();
        } else if (step.kind == Step::Read) {
            // A read needs no classing: it is data that the host waits for.
            added += clock.Transfer(model::Queueing::Data, step.read);
        } else {
            // For a write the pipe and the bytes decide how it queues, since an erase can wait in
            // the queue while a bad-block query first has to see the erases before it finished.
            added += clock.Transfer(model::QueueingOf(step.pipe, step.bytes), step.bytes.size());
        }
    }
    EXPECT_LE(added, clock.Settled()) << "only what is still queued is settled at the end";
    return clock.Settled();
}

// Slots add up until something must be waited for, which then fills the frame. A page read is 1
// token packet and 8 of data, 9 of 19 slots, so it costs one frame. A block read is 1 + 256 = 257
// packets, or 14 frames; at high speed it is 1 + 32 = 33 packets, or 3 microframes. The write of
// 20 * 64 bytes takes 20 packets and so two frames at full speed, but only 3 packets and one
// microframe at high speed.
TEST(TimeModel, OnTheQueuedLinkATokenSharesAFrameAndAWaitedTransferEndsIt) {
    const auto read = Sent(Token(sim::opcode::kRead, 0, 512));
    const auto block_read = Sent(Token(sim::opcode::kRead, 0, kBlockBytes));
    const auto setup = Sent(Token(sim::opcode::kWriteSetup, 9, kBlockBytes));
    const auto erase = Sent(Token(sim::opcode::kErase, 9, 0));
    const auto query = Sent(Token(sim::opcode::kBadBlocks, 0, 0));
    // As many erases as a full-speed frame has slots, and below one more. At high speed both lists
    // pass 13 slots and need two microframes, so only the full-speed figures differ.
    std::vector<Step> nineteen_erases(19, erase);
    std::vector<Step> twenty_erases(20, erase);
    const std::vector<QueuedCase> cases = {
        {"a page read: token and reply in one frame", {read, Data(512, 0)}, 19, 13},
        {"a whole block read: 257 packets", {block_read, Data(kBlockBytes, 0)}, 14 * 19, 3 * 13},
        {"a whole block written", {setup, Data(kBlockBytes)}, 14 * 19, 3 * 13},
        {"19 erases fill one frame", nineteen_erases, 19, 2 * 13},
        {"20 erases spill into a second", twenty_erases, 2 * 19, 2 * 13},
        {"a pause waits for the erase before it", {erase, Paused(), erase}, 2 * 19, 2 * 13},
        {"a bad-block query waits for the erase, then for its own reply",
         {erase, query, Data(512, 0)},
         3 * 19,
         3 * 13},
        {"a new token waits for the pending reply it drops",
         {read, read, Data(512, 0)},
         2 * 19,
         2 * 13},
        {"erases, then a read behind them", {erase, erase, read, Data(512, 0)}, 19, 13},
        {"a transfer waited for ends its frame", {Data(20 * 64), Data(64)}, 3 * 19, 2 * 13},
        {"a transfer that failed sends one packet", {erase, Data(0, 0)}, 19, 13},
    };
    for (const QueuedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The same steps are priced on a fresh clock for each speed.
        EXPECT_EQ(QueuedSlots(model::Speed::Full, c.steps), c.fs_slots);
        EXPECT_EQ(QueuedSlots(model::Speed::High, c.steps), c.hs_slots);
    }
}

// ---- The meter at the link layer -------------------------------------------------------------

bool Write(platform::Handle h, int pipe, std::span<const std::uint8_t> bytes) {
    std::uint32_t count = 0;
    return platform::BulkWrite(h, pipe, bytes, count);
}

// Reads from pipe 0, the one that replies come in on. The transfer asks for as many bytes as the
// buffer holds.
bool Read(platform::Handle h, std::span<std::uint8_t> buffer) {
    std::uint32_t count = 0;
    return platform::BulkRead(h, 0, buffer, count);
}

// A block written as the library writes it: a write setup, then 512-byte pages.
void WriteBlock(platform::Handle h, std::uint16_t address) {
    const std::vector<std::uint8_t> data = sim::testing::Pattern(kBlockBytes, 4);
    Write(h, 3, Token(sim::opcode::kWriteSetup, address, kBlockBytes));
    // 16384 / 512 gives 32 transfers on pipe 1, each one page.
    for (std::size_t at = 0; at < data.size(); at += 512)
        Write(h, 1, std::span(data).subspan(at, 512));
}

// The expected numbers follow from the steps. Pipe 3 carries one write setup, one read id, four
// erases and one block of bytes that is no token, 7 transfers. Pipe 1 carries the 32 pages and
// pipe 0 one reply, which makes 40 in all.
TEST(LinkMeter, CountsTransfersBytesTokensAndPausesAndTheNandWork) {
    test::SimPlayerFixture fixture;
    const platform::Handle h = Media().device_handle;
    WriteBlock(h, 9);
    std::array<std::uint8_t, 512> reply{};
    Write(h, 3, Token(sim::opcode::kReadId, 0, 0));
    Read(h, reply);
    // Three erases of block 9 and one of block 10 keep the total, 4, apart from the most for a
    // single block, 3.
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
    // The bytes without the constant still count as a transfer and as 64 bytes, but under no
    // opcode, and the player erases nothing for them.
    EXPECT_EQ(m.other_tokens, 1u);
    EXPECT_EQ(m.pauses, 2u);
    EXPECT_EQ(m.nand_known, 1);
    EXPECT_EQ(m.page_programs, 32u);
    EXPECT_EQ(m.page_reads, 0u);
    EXPECT_EQ(m.erases, 4u);
    EXPECT_EQ(m.erase_max_block, 3u);
    // Synchronous, every transfer fits a frame at either speed: 40 (micro)frames.
    EXPECT_DOUBLE_EQ(m.link_sync_s[VELK_SPEED_FULL], 40 * 1e-3);
    EXPECT_DOUBLE_EQ(m.link_sync_s[VELK_SPEED_HIGH], 40 * 125e-6);
    // Work on the flash and pauses are added to the link time: 32 programs, 4 erases and 2 pauses
    // are 6.4 + 8 + 2 = 16.4 ms, so 56.4 ms in all.
    EXPECT_DOUBLE_EQ(m.estimate_sync_s[VELK_SPEED_FULL],
                     40 * 1e-3 + model::NandSeconds(32, 0, 4, 2));
    // Queued, the setup shares the first page's frame and the read id its reply's, and
    // the four erases share one, which the token after them, waiting for them, ends:
    // 32 + 1 + 1 + 1 frames.
    EXPECT_DOUBLE_EQ(m.link_s[VELK_SPEED_FULL], 35 * 1e-3);
    EXPECT_DOUBLE_EQ(m.link_s[VELK_SPEED_HIGH], 35 * 125e-6);
    // Queueing shortens only the link's part. The same 16.4 ms are added, now to 35 ms.
    EXPECT_DOUBLE_EQ(m.estimate_s[VELK_SPEED_FULL], 35 * 1e-3 + model::NandSeconds(32, 0, 4, 2));
}

TEST(LinkMeter, AFailedTransferTakesItsFrameButMovesNothing) {
    test::SimPlayerFixture fixture;
    // From here the player turns every transfer down, so the erase is tried but not carried out.
    fixture.player().RefuseAllTransfers();
    Write(Media().device_handle, 3, Token(sim::opcode::kErase, 9, 0));
    const velk_meter m = platform::ReadMeter();
    // The attempt counts as a transfer, while bytes, tokens and NAND work count only what went
    // through.
    EXPECT_EQ(m.transfers[3], 1u);
    EXPECT_EQ(m.bytes[3], 0u);
    EXPECT_EQ(m.tokens[sim::opcode::kErase], 0u);
    EXPECT_EQ(m.erases, 0u);
    EXPECT_DOUBLE_EQ(m.link_s[VELK_SPEED_FULL], 1e-3) << "closing waits for a queued erase";
    EXPECT_DOUBLE_EQ(m.link_sync_s[VELK_SPEED_FULL], 1e-3);
}

TEST(LinkMeter, BeginsAfreshOnAResetAndOnEveryAttach) {
    test::SimPlayerFixture fixture;
    const platform::Handle h = Media().device_handle;
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    // The player is kept and block 9 still has its two erases, so the meter has to count from
    // where the chip stands now.
    platform::ResetMeter(false);
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    velk_meter m = platform::ReadMeter();
    EXPECT_EQ(m.transfers[3], 1u);
    EXPECT_EQ(m.erases, 1u);
    EXPECT_EQ(m.erase_max_block, 1u) << "the erases before the reset are not this session's";

    // A second link to the same player goes on counting its work.
    const platform::Handle second = platform::OpenLink(platform::kLinkName);
    // Goes to the same block through another handle. Neither opening nor closing it restarts the
    // meter, so both figures go to 2.
    Write(second, 3, Token(sim::opcode::kErase, 9, 0));
    platform::CloseLink(second);
    m = platform::ReadMeter();
    EXPECT_EQ(m.erases, 2u);
    EXPECT_EQ(m.erase_max_block, 2u);

    // Behind a link that is no simulated player the NAND work is unknown.
    auto script = std::make_shared<test::Script>();
    // Attaching is enough to clear the meter: the counts are read as zero before any link has been
    // opened.
    platform::AttachLink([script] { return std::make_unique<test::ScriptedLink>(script); });
    m = platform::ReadMeter();
    EXPECT_EQ(m.transfers[3], 0u);
    EXPECT_EQ(m.nand_known, 0);
    const platform::Handle scripted = platform::OpenLink(platform::kLinkName);
    // The scripted link accepts the token, so it is counted on the link side, but there is no
    // flash behind it whose work could be read.
    Write(scripted, 3, Token(sim::opcode::kErase, 9, 0));
    platform::CloseLink(scripted);
    m = platform::ReadMeter();
    EXPECT_EQ(m.tokens[sim::opcode::kErase], 1u);
    EXPECT_EQ(m.nand_known, 0);
    EXPECT_EQ(m.erases, 0u);
}

// The most erases of one block is kept between reads; it must follow every change of the
// counts, also the erase a power cut meets, which counts on the chip but not as work.
TEST(LinkMeter, TheMostErasesOfABlockFollowsEveryRead) {
    test::SimPlayerFixture fixture;
    const platform::Handle h = Media().device_handle;
    platform::ResetMeter(false);
    EXPECT_EQ(platform::ReadMeter().erase_max_block, 0u);
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    EXPECT_EQ(platform::ReadMeter().erase_max_block, 1u);
    Write(h, 3, Token(sim::opcode::kErase, 10, 0));
    // The total went up, but the new erase hit another block, so the maximum stays at 1.
    EXPECT_EQ(platform::ReadMeter().erase_max_block, 1u);
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    EXPECT_EQ(platform::ReadMeter().erase_max_block, 2u);
    // With 0 the very next flash operation meets the cut.
    fixture.player().CutPowerAfter(0, 4);
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    const velk_meter m = platform::ReadMeter();
    // Work holds the two erases of block 9 and the one of block 10. The erase that met the cut is
    // missing here, yet it raises block 9 from 2 to 3 below.
    EXPECT_EQ(m.erases, 3u);
    EXPECT_EQ(m.erase_max_block, 3u);
}

TEST(LinkMeter, CountsTheJournalsOwnReads) {
    test::SimPlayerFixture fixture;
    const platform::Handle h = Media().device_handle;
    test::TempDir dir;
    const std::string journal = (dir.path() / "undo.journal").string();
    ASSERT_TRUE(platform::BeginJournal(h, journal));
    // Comes after BeginJournal, so that whatever the start of the journal transfers is not counted
    // and the numbers below belong to the one erase.
    platform::ResetMeter(false);
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));
    const velk_meter m = platform::ReadMeter();
    // The chips once, then the block page by page, then the erase itself.
    EXPECT_EQ(m.tokens[sim::opcode::kReadId], 1u);
    // Before the block is erased its old contents are read for the journal, one token for each of
    // its 32 pages, and the meter shows these as ordinary traffic.
    EXPECT_EQ(m.tokens[sim::opcode::kRead], 32u);
    EXPECT_EQ(m.tokens[sim::opcode::kErase], 1u);
    EXPECT_EQ(m.page_reads, 32u);
    EXPECT_EQ(m.erases, 1u);
    // Ends the journal while its directory still exists; dir is removed on leaving the test.
    EXPECT_TRUE(platform::EndJournal());
}

}  // namespace
}  // namespace velk
