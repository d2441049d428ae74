/*
 * Reads the sample rate, channel count, bit depth and sample count from the first 26 bytes of a
 * FLAC, and tells whether a rate is one of MPEG-1's three. ReadFlacHeader fetches the bytes and
 * ParseFlacHeader takes them apart; both answer nothing rather than a half-filled header.
 */
#include "transcode/flac_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace velk::cli {

std::optional<FlacHeader> ParseFlacHeader(std::span<const std::uint8_t> head) {
    // A first block of type 0 (the stream header) and its length of 34 bytes.
    if (head.size() < kFlacHeadBytes || head[0] != 'f' || head[1] != 'L' || head[2] != 'a' ||
        head[3] != 'C' || (head[4] & 0x7FU) != 0 || head[5] != 0 || head[6] != 0 || head[7] != 34) {
        return std::nullopt;
    }
    // 20 bits of rate, 3 of channels - 1, 5 of bits - 1, 36 of samples.
    FlacHeader header;
    // At 44100 Hz the bytes are 0x0A, 0xC4 and a high nibble of 4: 40960 + 3136 + 4.
    header.sample_rate =
        static_cast<int>((static_cast<unsigned>(head[18]) << 12U) |
                         (static_cast<unsigned>(head[19]) << 4U) | (head[20] >> 4U));
    header.channels = ((head[20] >> 1U) & 0x7U) + 1;
    header.bits = (((head[20] & 0x1U) << 4U) | (head[21] >> 4U)) + 1;
    std::uint64_t samples = head[21] & 0xFU;
    for (std::size_t i = 22; i < kFlacHeadBytes; ++i) samples = (samples << 8U) | head[i];
    header.samples = samples;
    return header;
}

std::optional<FlacHeader> ReadFlacHeader(const std::string& path) {
    std::array<std::uint8_t, kFlacHeadBytes> head{};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t n = pread(fd, head.data(), head.size(), 0);
    close(fd);
    // A file shorter than 26 bytes gives a short read, and so no header.
    if (n != static_cast<ssize_t>(head.size())) return std::nullopt;
    return ParseFlacHeader(head);
}

bool Mpeg1Rate(int rate) {
    return rate == 32000 || rate == 44100 || rate == 48000;
}

}  // namespace velk::cli
