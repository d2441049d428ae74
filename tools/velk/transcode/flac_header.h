// What a FLAC's stream header says of its samples: the one reading of it that the choice of
// converter and the split rule both go by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velk::cli {

// "fLaC", the first block's header, and the stream header's fields up to the sample count.
constexpr std::size_t kFlacHeadBytes = 8 + 18;

struct FlacHeader {
    int sample_rate = 0;
    unsigned channels = 0;
    unsigned bits = 0;          // per sample
    std::uint64_t samples = 0;  // 0 when the writer did not know
};

// The stream header in a FLAC's first bytes, or nothing: the format puts it first.
std::optional<FlacHeader> ParseFlacHeader(std::span<const std::uint8_t> head);
// The same from the file's first bytes; nothing when they cannot be read.
std::optional<FlacHeader> ReadFlacHeader(const std::string& path);

// MPEG-1 layer III's rates: LAME keeps them, so the MP3 has the source's rate and frame grid.
bool Mpeg1Rate(int rate);

}  // namespace velk::cli
