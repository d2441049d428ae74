// What the USB link may send ahead, and how the results of transfers that were in flight
// together make the result of one call.
#include "platform/posix/usb_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "wire/token.h"

namespace velk::platform::usb {
namespace {

// One row for TokenQueueing: the bytes of a transfer, the pipe they go out on, and the answer
// QueueingOf must give. The name becomes part of the test's name, so it must be unique and hold no
// spaces.
struct TokenCase {
    const char* name;
    int pipe;
    std::vector<std::uint8_t> bytes;
    Queueing queueing;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// TokenCase. Without it a failing case is printed as raw bytes.
void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the opcode and the length vary between cases; the other two arguments stay fixed. The copy
// into a vector lets the helpers below change single bytes and the size.
std::vector<std::uint8_t> Token(Opcode opcode, std::uint32_t length) {
    const CommandToken t = MakeToken(opcode, 5, length, 1);
    return {t.begin(), t.end()};
}

// Works on its own copy. The index is not range-checked, so it must lie inside the token.
std::vector<std::uint8_t> WithByte(std::vector<std::uint8_t> t, int at, std::uint8_t value) {
    t[static_cast<std::size_t>(at)] = value;
    return t;
}

// The token's own bytes stay intact, so only the size can make QueueingOf turn it down.
std::vector<std::uint8_t> OneByteLonger(std::vector<std::uint8_t> t) {
    t.push_back(0);
    return t;
}

class TokenQueueing : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenQueueing, OnlyATokenNothingAnswersOrWhoseDataFollowsIsQueued) {
    const TokenCase& c = GetParam();
    EXPECT_EQ(QueueingOf(c.pipe, c.bytes), c.queueing);
}

// Length counts for one opcode only: a Read of 0 is still WithData, while a WriteSetup of 0 drops
// to Waits. A wrong constant byte outweighs the opcode, so even an Erase then waits. The last two
// rows put well-formed tokens on pipe 1 and still expect Data: there the pipe settles the answer,
// whatever the bytes look like.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenQueueing,
    ::testing::Values(
        TokenCase{"Read", 3, Token(Opcode::Read, 16384), Queueing::WithData},
        TokenCase{"ReadOfNothing", 3, Token(Opcode::Read, 0), Queueing::WithData},
        TokenCase{"ReadId", 3, Token(Opcode::ReadId, 0), Queueing::WithData},
        TokenCase{"WriteSetup", 3, Token(Opcode::WriteSetup, 8192), Queueing::WithData},
        TokenCase{"WriteSetupOfNothing", 3, Token(Opcode::WriteSetup, 0), Queueing::Waits},
        TokenCase{"Erase", 3, Token(Opcode::Erase, 0), Queueing::Alone},
        TokenCase{"BadBlockQuery", 3, Token(Opcode::BadBlockQuery, 0), Queueing::Waits},
        TokenCase{"UnknownOpcode", 3, WithByte(Token(Opcode::Read, 512), token::kOpcode, 9),
                  Queueing::Waits},
        TokenCase{"WithoutTheConstant", 3, WithByte(Token(Opcode::Read, 512), token::kConstant, 0),
                  Queueing::Waits},
        TokenCase{"EraseWithoutTheConstant", 3,
                  WithByte(Token(Opcode::Erase, 0), token::kConstant, 0), Queueing::Waits},
        TokenCase{"NotOneToken", 3, OneByteLonger(Token(Opcode::Read, 512)), Queueing::Waits},
        TokenCase{"ATokenOnTheDataPipe", 1, Token(Opcode::Read, 512), Queueing::Data},
        TokenCase{"AnEraseOnTheDataPipe", 1, Token(Opcode::Erase, 0), Queueing::Data}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReadPieces, WholePiecesThenTheRest) {
    // Nothing to read still gives one piece of zero bytes, not an empty list.
    EXPECT_EQ(ReadPieces(0), (std::vector<std::size_t>{0}));
    EXPECT_EQ(ReadPieces(512), (std::vector<std::size_t>{512}));
    EXPECT_EQ(ReadPieces(kReadPieceBytes), (std::vector<std::size_t>{kReadPieceBytes}));
    // The parentheses matter: they make four equal pieces, where braces would make a list of the
    // two numbers. The line also fixes the piece size, 16384 / 4 = 4096.
    EXPECT_EQ(ReadPieces(16384), (std::vector<std::size_t>(4, kReadPieceBytes)));
    EXPECT_EQ(ReadPieces(kReadPieceBytes + 1), (std::vector<std::size_t>{kReadPieceBytes, 1}));
    // Bulk packets are 512 bytes at high speed and 64 at full speed, and 512 is a multiple of 64.
    // A piece that ended inside a packet could receive more bytes than it has room for.
    static_assert(kReadPieceBytes % 512 == 0, "a piece ends on a packet at either speed");
}

constexpr Piece Full(std::size_t bytes) {
    return {Outcome::Completed, bytes, bytes};
}
constexpr Piece Moved(Outcome outcome, std::size_t asked, std::size_t moved) {
    return {outcome, asked, moved};
}
constexpr Piece kToken = Full(64);

// The pieces stand in the order they were submitted, queued tokens first. The count covers data
// bytes alone, and by_token tells whether a token, not a data piece, settled the outcome.
struct JudgeCase {
    const char* name;
    std::vector<Piece> pieces;
    std::size_t tokens;  // the first pieces that are queued tokens
    Outcome outcome;
    std::size_t count;
    bool by_token;
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
    *os << c.name;
}

class Judging : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judging, GivesTheResultOneTransferWouldHave) {
    const JudgeCase& c = GetParam();
    // The second argument is all that separates tokens from data here. A lone piece of 64 bytes
    // with tokens = 1 gives a count of 0; with tokens = 0 it would be data.
    const Verdict v = Judge(c.pieces, c.tokens);
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(v.count, c.count);
    EXPECT_EQ(v.by_token, c.by_token);
}

constexpr std::size_t P = kReadPieceBytes;

// Cancelled is treated as a consequence: the outcome comes from the piece that caused it, even a
// later one, and is Failed when no piece did. Bytes that moved before a cancel still count, so a
// whole piece, 100 bytes and a NoDevice give 4096 + 100 = 4196. A short data piece is a normal end
// (4096 of 8192 is Completed), but a short token (10 of 64) is Failed with a count of 0, even if
// data arrived behind it.
INSTANTIATE_TEST_SUITE_P(
    Batches, Judging,
    ::testing::Values(
        JudgeCase{"TokenAndAWholeBlock",
                  {kToken, Full(P), Full(P), Full(P), Full(P)},
                  1,
                  Outcome::Completed,
                  4 * P,
                  false},
        JudgeCase{"ATokenOnItsOwn", {kToken}, 1, Outcome::Completed, 0, false},
        JudgeCase{"AReadWithoutAToken", {Full(512)}, 0, Outcome::Completed, 512, false},
        // The player had no more: the later pieces got nothing (here a stall, as the
        // emulated player answers a read with nothing pending) and do not count.
        JudgeCase{"ShortPieceEndsTheRead",
                  {kToken, Full(P), Moved(Outcome::Completed, P, 1536),
                   Moved(Outcome::Stalled, P, 0), Moved(Outcome::Cancelled, P, 0)},
                  1,
                  Outcome::Completed,
                  P + 1536,
                  false},
        JudgeCase{"TimeoutInTheMiddleKeepsTheBytesBeforeIt",
                  {kToken, Full(P), Moved(Outcome::TimedOut, P, 512),
                   Moved(Outcome::Cancelled, P, 0), Moved(Outcome::Cancelled, P, 0)},
                  1,
                  Outcome::TimedOut,
                  P + 512,
                  false},
        JudgeCase{
            "UnplugAtALaterSubmitFailsThePiecesItCancelled",
            {kToken, Full(P), Moved(Outcome::Cancelled, P, 100), Moved(Outcome::NoDevice, P, 0)},
            1,
            Outcome::NoDevice,
            P + 100,
            false},
        // The token and the first piece had come back whole before the cancel took hold.
        JudgeCase{"CancelledAfterArrivingWholeStillCounts",
                  {Moved(Outcome::Cancelled, 64, 64), Moved(Outcome::Cancelled, P, P),
                   Moved(Outcome::NoDevice, P, 0)},
                  1,
                  Outcome::NoDevice,
                  P,
                  false},
        JudgeCase{"FailedTokenFailsTheCallWithNothingCounted",
                  {Moved(Outcome::Stalled, 64, 0), Moved(Outcome::Cancelled, P, 0),
                   Moved(Outcome::Cancelled, P, 0)},
                  1,
                  Outcome::Stalled,
                  0,
                  true},
        JudgeCase{"FailedTokenOutweighsDataThatArrived",
                  {Moved(Outcome::TimedOut, 64, 0), Full(512)},
                  1,
                  Outcome::TimedOut,
                  0,
                  true},
        JudgeCase{"ShortTokenFails",
                  {Moved(Outcome::Completed, 64, 10), Full(512)},
                  1,
                  Outcome::Failed,
                  0,
                  true},
        JudgeCase{"TokenCancelledForTheDataSubmitThatFailed",
                  {Moved(Outcome::Cancelled, 64, 0), Moved(Outcome::NoDevice, 512, 0)},
                  1,
                  Outcome::NoDevice,
                  0,
                  false},
        JudgeCase{"ShortWriteCountsWhatWentOut",
                  {kToken, Moved(Outcome::Completed, 8192, 4096)},
                  1,
                  Outcome::Completed,
                  4096,
                  false},
        // Erases queued one behind another, then a read token with its data.
        JudgeCase{"ErasesThenATokenAndItsData",
                  {kToken, kToken, kToken, Full(512)},
                  3,
                  Outcome::Completed,
                  512,
                  false},
        JudgeCase{"AnEraseInTheRunFailedTheRestCancelled",
                  {kToken, Moved(Outcome::Stalled, 64, 0), Moved(Outcome::Cancelled, 64, 0),
                   Moved(Outcome::Cancelled, 512, 0)},
                  3,
                  Outcome::Stalled,
                  0,
                  true},
        JudgeCase{"ALaterTokenCancelledForAnEarlierOne",
                  {kToken, Moved(Outcome::Cancelled, 64, 0), Moved(Outcome::NoDevice, 64, 0)},
                  3,
                  Outcome::NoDevice,
                  0,
                  true},
        JudgeCase{"ShortTokenInTheRunFails",
                  {kToken, Moved(Outcome::Completed, 64, 3)},
                  2,
                  Outcome::Failed,
                  0,
                  true},
        JudgeCase{"CancelledWithNoCauseIsAFailure",
                  {Moved(Outcome::Cancelled, 512, 0)},
                  0,
                  Outcome::Failed,
                  0,
                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velk::platform::usb
