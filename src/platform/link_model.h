// The time model the link meter prices its counts with. The simulator makes every
// transfer free; a real player does not, and this is the least a real one would take.
//
// The link and the NAND work in series, nothing overlapped: the firmware answers one
// command before it takes the next. Two links are priced, the same transfers each:
//   - A synchronous link (the Windows driver, the libusb link with VELK_USB_ASYNC=0): the
//     host waits for every transfer's completion before it sends the next, so a transfer
//     moves its bytes in whole packets, at most packets_per_frame of them per
//     (micro)frame, and occupies at least one whole (micro)frame.
//   - A queued link (the libusb link's default; usb_link.cpp states its rules): a token
//     the host does not wait for (QueueingOf) costs only its packets, and what follows
//     it goes out in the same frame; a transfer the host waits for ends its frame, and the
//     next one begins in the next frame. A pause, a token that must wait and a new token
//     behind a pending reply first wait for what is queued, so they begin a frame too.
// Full speed: 19 packets of 64 bytes per 1 ms frame (1.216 MB/s); high speed: 13 packets
// of 512 bytes per 125 us microframe (53.248 MB/s).
//   - The NAND: a page program 200 us, a block erase 2 ms, a page read 25 us.
//   - The library's 1 ms pauses, as they are.
//
// Prices are kept exact as long as they can be: a speed's link time is a count of packet
// slots (1/packets_per_frame of a frame each), turned into seconds only when reported.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "wire/byte_order.h"
#include "wire/pipes.h"
#include "wire/token.h"

namespace velk::platform::model {

enum class Speed { Full = 0, High = 1 };

struct LinkSpeed {
    std::uint32_t packet_bytes;
    std::uint32_t packets_per_frame;
    double frame_s;
};

struct TimeModel {
    std::array<LinkSpeed, 2> link;  // by Speed
    double page_program_s;
    double block_erase_s;
    double page_read_s;
    double pause_s;
};

inline constexpr TimeModel kTimeModel{
    {{{64, 19, 1e-3}, {512, 13, 125e-6}}}, 200e-6, 2e-3, 25e-6, 1e-3,
};

constexpr const LinkSpeed& LinkOf(Speed speed) {
    return kTimeModel.link[static_cast<std::size_t>(speed)];
}

// The packet slots one synchronous transfer of bytes occupies: its bytes in whole packets
// (a transfer of none still sends one), and never less than a whole frame.
constexpr std::uint64_t TransferSlots(Speed speed, std::uint64_t bytes) {
    const LinkSpeed& l = LinkOf(speed);
    const std::uint64_t packets =
        std::max<std::uint64_t>(1, (bytes + l.packet_bytes - 1) / l.packet_bytes);
    return std::max<std::uint64_t>(packets, l.packets_per_frame);
}

constexpr double SlotsSeconds(Speed speed, std::uint64_t slots) {
    const LinkSpeed& l = LinkOf(speed);
    return static_cast<double>(slots) * l.frame_s / l.packets_per_frame;
}

constexpr double TransferSeconds(Speed speed, std::uint64_t bytes) {
    return SlotsSeconds(speed, TransferSlots(speed, bytes));
}

// Bytes streamed at the link's full bulk rate, with no transfer's frame to wait out: the
// least any sequence of transfers could take for them.
constexpr double StreamSeconds(Speed speed, double bytes) {
    const LinkSpeed& l = LinkOf(speed);
    return bytes * l.frame_s / (static_cast<double>(l.packets_per_frame) * l.packet_bytes);
}

// What the queued link does with a transfer (usb_link.cpp follows it to the letter).
enum class Queueing : std::uint8_t {
    Data,      // on a data pipe: goes out behind what is queued, and the host waits for it
    Waits,     // on the command pipe: waits for everything queued, then is waited for
    Alone,     // a token nothing answers (an erase): queued, the call returns at once
    WithData,  // a token whose data the next transfer carries (read, read id, write setup)
};

// data: the bytes written; a read passes none (it is on a data pipe).
constexpr Queueing QueueingOf(int pipe, std::span<const std::uint8_t> data) {
    if (pipe != kPipeCommand) return Queueing::Data;
    if (data.size() != static_cast<std::size_t>(kTokenBytes)) return Queueing::Waits;
    // The player ignores a token without its constant: nothing would follow it.
    if (data[token::kConstant] != 1) return Queueing::Waits;
    switch (static_cast<Opcode>(data[token::kOpcode])) {
        case Opcode::Read:
        case Opcode::ReadId:
            return Queueing::WithData;
        case Opcode::WriteSetup:
            // A setup of no bytes is followed by no transfer that would report it.
            return LoadLe32(data, token::kLength) != 0 ? Queueing::WithData : Queueing::Waits;
        case Opcode::Erase:
            return Queueing::Alone;
        case Opcode::BadBlockQuery:
            return Queueing::Waits;
    }
    return Queueing::Waits;
}

constexpr bool Queued(Queueing q) {
    return q == Queueing::Alone || q == Queueing::WithData;
}

// The packet slots a queued link takes at one speed, transfer by transfer.
class QueuedClock {
  public:
    explicit constexpr QueuedClock(Speed speed) : speed_(speed) {}

    // A transfer of bytes (0 when it failed), queued as given; returns the slots it added.
    constexpr std::uint64_t Transfer(Queueing queueing, std::uint64_t bytes) {
        const std::uint64_t before = slots_;
        const LinkSpeed& l = LinkOf(speed_);
        const std::uint64_t packets =
            std::max<std::uint64_t>(1, (bytes + l.packet_bytes - 1) / l.packet_bytes);
        // A new token drops a pending reply only once it has waited for it.
        if (queueing == Queueing::Waits || (Queued(queueing) && reply_pending_)) EndQueue();
        slots_ += packets;
        if (Queued(queueing)) {
            queued_ = true;
            reply_pending_ = queueing == Queueing::WithData;
        } else {
            queued_ = reply_pending_ = false;
            EndFrame();
        }
        return slots_ - before;
    }

    // A pause waits for what is queued; the pause itself is priced with the NAND's time.
    constexpr std::uint64_t Pause() {
        const std::uint64_t before = slots_;
        EndQueue();
        return slots_ - before;
    }

    // The slots so far, what is still queued waited for (as closing the link does).
    constexpr std::uint64_t Settled() const { return queued_ ? RoundedUp(slots_) : slots_; }

  private:
    constexpr std::uint64_t RoundedUp(std::uint64_t slots) const {
        const std::uint32_t frame = LinkOf(speed_).packets_per_frame;
        return (slots + frame - 1) / frame * frame;
    }
    constexpr void EndFrame() { slots_ = RoundedUp(slots_); }
    // The host waits for what is queued: the next transfer begins in the next frame.
    constexpr void EndQueue() {
        if (queued_) EndFrame();
        queued_ = reply_pending_ = false;
    }

    Speed speed_;
    std::uint64_t slots_ = 0;
    bool queued_ = false;         // tokens are queued that the host has not waited for
    bool reply_pending_ = false;  // the last of them announced data not yet transferred
};

// NAND work and pauses, in series.
constexpr double NandSeconds(double page_programs, double page_reads, double erases,
                             double pauses) {
    return page_programs * kTimeModel.page_program_s + page_reads * kTimeModel.page_read_s +
           erases * kTimeModel.block_erase_s + pauses * kTimeModel.pause_s;
}

}  // namespace velk::platform::model
