// The time model the link meter prices its counts with. The simulator makes every
// transfer free; a real player does not, and this is the least a real one would take.
//
// The link and the NAND work in series, nothing overlapped: the library's transfers are
// synchronous on every link it has (the simulator, libusb, the Windows driver), a page or a
// whole block at a time alike, and the firmware answers one command before it takes the
// next. A link that queued transfers would let small ones share a frame; none does.
//   - A bulk transfer moves its bytes in whole packets, at most packets_per_frame of
//     them per (micro)frame, and occupies at least one whole (micro)frame: the host
//     waits for its completion before it sends the next. Full speed: 19 packets of 64
//     bytes per 1 ms frame (1.216 MB/s); high speed: 13 packets of 512 bytes per 125 us
//     microframe (53.248 MB/s).
//   - The NAND: a page program 200 us, a block erase 2 ms, a page read 25 us.
//   - The library's 1 ms pauses, as they are.
//
// Prices are kept exact as long as they can be: a speed's link time is a count of packet
// slots (1/packets_per_frame of a frame each), turned into seconds only when reported.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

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

// NAND work and pauses, in series.
constexpr double NandSeconds(double page_programs, double page_reads, double erases,
                             double pauses) {
    return page_programs * kTimeModel.page_program_s + page_reads * kTimeModel.page_read_s +
           erases * kTimeModel.block_erase_s + pauses * kTimeModel.pause_s;
}

}  // namespace velk::platform::model
