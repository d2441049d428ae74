// What the USB link may hand to the host controller ahead of time, and how the results
// of transfers that were in flight together are judged. usb_link.cpp states the rules;
// this file holds the parts that need no device, so that they are testable on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/link_model.h"

namespace velk::platform::usb {

// A long read goes as pieces of this size, all in flight at once. A multiple of the bulk
// packet size at full speed (64) and at high speed (512), so that only the last piece can
// end inside a packet and the packets on the wire are those of one transfer.
inline constexpr std::size_t kReadPieceBytes = 4096;

// Which tokens the link sends without waiting for their completion: model::QueueingOf
// (platform/link_model.h), so that the time model prices what the link does.
using model::Queueing;
using model::QueueingOf;

// The most transfers the link keeps in flight for a run of queued tokens. Each has its
// own timeout from its submission, so a long run of erases must not stand in line behind
// more than the player can do well within it.
inline constexpr std::size_t kMostQueuedInFlight = 32;

// The sizes of the pieces a read of size bytes goes as: one piece when it fits in one
// (a read of nothing is one empty piece).
std::vector<std::size_t> ReadPieces(std::size_t size);

enum class Outcome : std::uint8_t {
    Completed,
    TimedOut,
    Stalled,
    NoDevice,
    Overflow,
    Cancelled,  // by the link, because a transfer before or after it ended the batch
    Failed,     // any other failure of the host's side
};

struct Piece {
    Outcome outcome = Outcome::Completed;
    std::size_t asked = 0;
    std::size_t moved = 0;
};

struct Verdict {
    Outcome outcome = Outcome::Completed;  // Completed: the transfer succeeded
    std::size_t count = 0;                 // the data bytes moved, in order from the start
    bool by_token = false;                 // the failure is the queued token's
    bool short_token = false;              // it completed without all its bytes
};

// The result of one call of the link from the transfers it was made of, in the order
// they were submitted: the queued tokens (the first tokens pieces), then the pieces of the
// call's own data.
//  - A token that failed, or did not move all its bytes, fails the call; count is 0.
//  - The data counts in order up to the first piece that did not move all it asked: a
//    piece that completed short ends the transfer there and it succeeded (as one transfer
//    ends at a short packet); a failed piece fails it.
//  - A piece cancelled by the link stands for the failure that made the link cancel it:
//    the first failure of any transfer of the call. One that had moved all its bytes
//    before the cancel took hold counts as completed.
Verdict Judge(std::span<const Piece> pieces, std::size_t tokens);

}  // namespace velk::platform::usb
