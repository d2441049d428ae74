// MPEG audio frame headers, enough to walk an encoder's output frame by frame: a track
// converted in pieces is put together from whole frames of each piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::cli {

struct Mp3FrameHeader {
    int version = 0;  // 1 for MPEG-1, 2 for MPEG-2, 25 for MPEG-2.5
    int layer = 0;    // 1, 2 or 3
    int bitrate_index = 0;
    int kbps = 0;
    int sample_rate = 0;
    bool padding = false;
    bool mono = false;
    std::size_t length = 0;  // the whole frame, header included
    int samples = 0;         // per frame
    // The bytes between the header (and its CRC, if any) and the main data.
    std::size_t SideInfoBytes() const;
};

// The header in the first four bytes, or nothing when they are not one: no sync, a
// reserved version, layer, rate or emphasis, or the free-format bit rate (whose length
// cannot be told from the header).
std::optional<Mp3FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> bytes);

// A header for a frame that carries no audio: the version, layer and rate of `like`, the
// given bit-rate index, stereo or mono as `like`, and no CRC, padding or other flags.
std::uint32_t HeaderWithBitrate(std::span<const std::uint8_t> like, int bitrate_index);
std::size_t FrameLength(int version, int layer, int kbps, int sample_rate, bool padding);
int Kbps(int version, int layer, int bitrate_index);

struct FrameSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};

struct FrameList {
    std::vector<FrameSpan> frames;
    std::optional<Mp3FrameHeader> first;
    bool same_bitrate = true;
};

// Every frame of an encoder's output, which must be layer III frames of one version and
// rate from the first byte to the last; `error` says what is wrong otherwise.
std::optional<FrameList> ListFrames(std::span<const std::uint8_t> data, std::string& error);

}  // namespace velk::cli
