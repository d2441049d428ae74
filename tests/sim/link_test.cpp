// The link name and its handles, and the test links in front of a player.
#include <gtest/gtest.h>

#include "media/media_state.h"
#include "platform/platform.h"
#include "support/recording_link.h"
#include "support/sim_fixture.h"
#include "wire_helpers.h"

namespace velk {
namespace {

using sim::testing::Token;

// Hands back the transferred count instead of the result, so a test can compare the bytes moved in
// a single expression. The result is checked here against expect_ok; a test that wants the write
// to fail passes false.
std::uint32_t Write(platform::Handle h, int pipe, std::span<const std::uint8_t> bytes,
                    bool expect_ok = true) {
    std::uint32_t count = 0;
    EXPECT_EQ(platform::BulkWrite(h, pipe, bytes, count), expect_ok);
    return count;
}

TEST(LinkRegistry, WithNothingAttachedNothingOpens) {
    // An empty function takes away whatever factory was attached. The attachment outlives a single
    // test, so tests that attach a factory of their own end with the same call.
    platform::AttachLink({});
    EXPECT_FALSE(platform::LinkAttached());
    EXPECT_EQ(platform::OpenLink(platform::kLinkName), platform::kInvalidHandle);
    EXPECT_FALSE(platform::CloseLink(platform::kInvalidHandle));
    std::array<std::uint8_t, 64> bytes{};
    std::uint32_t count = 0;
    EXPECT_FALSE(platform::BulkWrite(platform::kInvalidHandle, 3, bytes, count));
    EXPECT_FALSE(platform::BulkRead(platform::kInvalidHandle, 0, bytes, count));
    platform::Sleep1ms();  // a real pause, with nothing to count it
}

TEST(LinkRegistry, AFactoryWithoutAPlayerOpensNothing) {
    // The factory itself can be called but returns null. LinkAttached tells only whether there is
    // a factory, so it is true here, and the lack of a link shows first when OpenLink calls it.
    platform::AttachLink([] { return std::unique_ptr<platform::Link>(); });
    EXPECT_TRUE(platform::LinkAttached());
    EXPECT_EQ(platform::OpenLink(platform::kLinkName), platform::kInvalidHandle);
    platform::AttachLink({});
}

TEST(LinkRegistry, EachOpenIsItsOwnHandleAndAClosedOneFails) {
    test::SimPlayerFixture fixture;
    const platform::Handle first = Media().device_handle;
    ASSERT_NE(first, platform::kInvalidHandle);
    const platform::Handle second = platform::OpenLink(platform::kLinkName);
    ASSERT_NE(second, platform::kInvalidHandle);
    EXPECT_NE(first, second);

    // Erases block 1 of chip 0. The token is written three times below, but the write through the
    // closed handle must not reach the player, so the block ends with two erases.
    const auto token = Token(sim::opcode::kErase, 1, 0);
    EXPECT_EQ(Write(second, 3, token), 64u);
    EXPECT_TRUE(platform::CloseLink(second));
    // A closed handle is spent: closing it again reports false and leaves the first handle open.
    EXPECT_FALSE(platform::CloseLink(second));
    Write(second, 3, token, false);
    EXPECT_EQ(Write(first, 3, token), 64u) << "the other handle is still open";
    EXPECT_EQ(fixture.player().nand().EraseCount(0, 1), 2u);
}

TEST(LinkRegistry, PausesGoToTheOpenPlayer) {
    test::SimPlayerFixture fixture;
    // The one transfer before the pause. The player notes with each pause how many transfers it
    // had seen by then, hence after_transfers is 1.
    Write(Media().device_handle, 3, Token(sim::opcode::kBadBlocks, 0, 0));
    platform::Sleep1ms();
    ASSERT_EQ(fixture.player().pauses().size(), 1u);
    EXPECT_EQ(fixture.player().pauses()[0].after_transfers, 1u);
}

TEST(LinkRegistry, TheFixtureGivesAFreshStateAndPlayer) {
    // Spoils the shared state before the fixture exists, so the zeros checked below can only come
    // from the fixture.
    Media().current_dir = 77;
    Media().space.chip_count = 3;
    // In a block address the chip stands above the low 14 bits: 0x4001 is chip 1, block 1.
    test::SimPlayerFixture fixture({{{0x98, 0x79}, {0x98, 0x79}}, {0x4001}});
    EXPECT_EQ(Media().current_dir, 0);
    EXPECT_EQ(Media().space.chip_count, 0);
    EXPECT_EQ(fixture.player().nand().chip_count(), 2);
    EXPECT_TRUE(fixture.player().nand().IsBad(1, 1));
}

TEST(RecordingLink, KeepsEveryTransferAndPauseInOrder) {
    test::SimPlayerFixture fixture;
    const platform::Handle h = Media().device_handle;
    Write(h, 3, Token(sim::opcode::kErase, 9, 0));  // before recording: not kept
    test::WireLog& log = fixture.Record();
    // This token makes a reply ready. The first read takes it and the second finds nothing left
    // and fails.
    Write(h, 3, Token(sim::opcode::kBadBlocks, 0, 0));
    platform::Sleep1ms();
    std::array<std::uint8_t, 512> reply{};
    std::uint32_t count = 0;
    ASSERT_TRUE(platform::BulkRead(h, 0, reply, count));
    EXPECT_FALSE(platform::BulkRead(h, 0, reply, count));

    const auto& e = log.events();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_TRUE(e[0].IsToken(sim::opcode::kBadBlocks));
    EXPECT_EQ(e[0].count, 64u);
    EXPECT_EQ(e[1].kind, test::WireEvent::Kind::Sleep);
    EXPECT_EQ(e[2].kind, test::WireEvent::Kind::Read);
    EXPECT_EQ(e[2].pipe, 0);
    EXPECT_EQ(e[2].count, 512u);
    EXPECT_EQ(e[2].bytes, std::vector<std::uint8_t>(512, 0xFF));
    // A failed read is an event too, with ok false and no bytes, so two reads are counted although
    // only one brought data.
    EXPECT_FALSE(e[3].ok);
    EXPECT_TRUE(e[3].bytes.empty());
    EXPECT_EQ(log.Tokens().size(), 1u);
    EXPECT_EQ(log.CountOf(test::WireEvent::Kind::Read), 2u);

    fixture.StopRecording();
    Write(h, 3, Token(sim::opcode::kReadId, 0, 0));
    EXPECT_EQ(log.events().size(), 4u);
}

TEST(ScriptedLink, AnswersFromItsQueueAndFailsWhatItIsTold) {
    // The test and the link share the script, so its counters can be read here while the link is
    // at work.
    auto script = std::make_shared<test::Script>();
    script->QueueReply({0xFF, 0xEC});            // a chip count of 255
    script->QueueReply({1, 0xEC, 0x75}, false);  // arrives but reported failed
    // This reply sets its own count, so the read reports 2 bytes, whereas the two-byte reply
    // queued first reports the full 512.
    test::Script::Reply short_reply;
    short_reply.bytes = {1, 0x98};
    short_reply.count = 2;
    script->replies.push_back(short_reply);
    // Transfers are numbered from 0, reads and writes together. The three reads are 0, 1 and 2, so
    // the write is number 3 and reports failed_count, 5 bytes.
    script->fail_transfers = {3};
    script->failed_count = 5;
    platform::AttachLink([script] { return std::make_unique<test::ScriptedLink>(script); });
    const platform::Handle h = platform::OpenLink(platform::kLinkName);
    ASSERT_NE(h, platform::kInvalidHandle);

    std::array<std::uint8_t, 512> buffer{};
    std::uint32_t count = 0;
    EXPECT_TRUE(platform::BulkRead(h, 0, buffer, count));
    EXPECT_EQ(count, 512u);
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_FALSE(platform::BulkRead(h, 0, buffer, count));
    EXPECT_EQ(buffer[2], 0x75);
    EXPECT_TRUE(platform::BulkRead(h, 0, buffer, count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Write(h, 3, Token(sim::opcode::kReadId, 0, 0), false), 5u) << "transfer 3 fails";
    EXPECT_FALSE(platform::BulkRead(h, 0, buffer, count)) << "the queue is empty";
    platform::Sleep1ms();
    EXPECT_EQ(script->pauses, 1u);
    // Four reads and one write. Failed transfers count, the pause does not.
    EXPECT_EQ(script->transfers, 5u);
    platform::CloseLink(h);
    platform::AttachLink({});
}

}  // namespace
}  // namespace velk
