/*
 * Reads the fields of an MPEG audio frame header out of one big-endian 32-bit word and derives the
 * frame's length from them. ListFrames uses that length to step from header to header, so a wrong
 * length makes the next parse land off a frame. A bad field travels upwards: Kbps gives 0,
 * ParseFrameHeader turns that into no header, and ListFrames into an error with the byte offset.
 * HeaderWithBitrate goes the other way and builds a header word from an existing one.
 */
#include "transcode/mp3_frames.h"

#include <array>

namespace velk::cli {
namespace {

// kbit/s by bit-rate index (1..14): MPEG-1 layers I, II, III, then MPEG-2/2.5 layer I
// and layers II/III.
constexpr std::array<std::array<int, 15>, 5> kKbps{{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
}};
constexpr std::array<int, 3> kMpeg1Rates{44100, 48000, 32000};

// Needs at least four bytes and does not check: ParseFrameHeader tests the size first,
// HeaderWithBitrate leaves it to its caller.
constexpr std::uint32_t LoadBe32(std::span<const std::uint8_t> b) {
    return (static_cast<std::uint32_t>(b[0]) << 24U) | (static_cast<std::uint32_t>(b[1]) << 16U) |
           (static_cast<std::uint32_t>(b[2]) << 8U) | static_cast<std::uint32_t>(b[3]);
}

int Divisor(int version) {
    return version == 1 ? 1 : version == 2 ? 2 : 4;
}

}  // namespace

int Kbps(int version, int layer, int bitrate_index) {
    if (bitrate_index < 1 || bitrate_index > 14 || layer < 1 || layer > 3) return 0;
    // MPEG-1 has a row per layer (0 to 2); the later versions share row 4 between layers II and
    // III.
    const std::size_t row = version == 1 ? static_cast<std::size_t>(layer - 1) : layer == 1 ? 3 : 4;
    return kKbps[row][static_cast<std::size_t>(bitrate_index)];
}

std::size_t FrameLength(int version, int layer, int kbps, int sample_rate, bool padding) {
    if (kbps <= 0 || sample_rate <= 0) return 0;
    const auto bits = static_cast<std::size_t>(kbps) * 1000;
    const auto rate = static_cast<std::size_t>(sample_rate);
    const std::size_t pad = padding ? 1 : 0;
    if (layer == 1) return (12 * bits / rate + pad) * 4;
    // Layer III of MPEG-2/2.5 has half the samples per frame, so half the bytes.
    const std::size_t slots = layer == 3 && version != 1 ? 72 : 144;
    // 128 kbit/s at 44100 Hz in MPEG-1 layer III: 144 * 128000 / 44100 rounds down to 417 bytes,
    // 418 with padding.
    return slots * bits / rate + pad;
}

std::size_t Mp3FrameHeader::SideInfoBytes() const {
    if (layer != 3) return 0;
    if (version == 1) return mono ? 17 : 32;
    return mono ? 9 : 17;
}

std::optional<Mp3FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const std::uint32_t h = LoadBe32(bytes);
    if ((h >> 21U) != 0x7FFU) return std::nullopt;
    const unsigned version_bits = (h >> 19U) & 3U;
    const unsigned layer_bits = (h >> 17U) & 3U;
    const auto bitrate_index = static_cast<int>((h >> 12U) & 15U);
    const unsigned rate_index = (h >> 10U) & 3U;
    // Must come before the rate lookup below: kMpeg1Rates has no entry 3.
    if (version_bits == 1 || layer_bits == 0 || rate_index == 3 || (h & 3U) == 2) {
        return std::nullopt;
    }
    Mp3FrameHeader header;
    header.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
    // The field counts down: 3 is layer I, 1 is layer III.
    header.layer = 4 - static_cast<int>(layer_bits);
    header.bitrate_index = bitrate_index;
    header.kbps = Kbps(header.version, header.layer, bitrate_index);
    // Catches bit-rate indexes 0 and 15, for which no length can be worked out.
    if (header.kbps == 0) return std::nullopt;
    header.sample_rate = kMpeg1Rates[rate_index] / Divisor(header.version);
    header.padding = ((h >> 9U) & 1U) != 0;
    header.mono = ((h >> 6U) & 3U) == 3;
    header.length =
        FrameLength(header.version, header.layer, header.kbps, header.sample_rate, header.padding);
    header.samples = header.layer == 1                          ? 384
                     : header.layer == 3 && header.version != 1 ? 576
                                                                : 1152;
    return header;
}

std::uint32_t HeaderWithBitrate(std::span<const std::uint8_t> like, int bitrate_index) {
    const std::uint32_t h = LoadBe32(like);
    // Sync, version, layer and rate as `like`; no CRC; plain stereo or mono; the rest 0.
    std::uint32_t out = (h & 0xFFFE0C00U) | (1U << 16U);
    // The index is not masked, so it must fit in four bits.
    out |= static_cast<std::uint32_t>(bitrate_index) << 12U;
    if (((h >> 6U) & 3U) == 3) out |= 3U << 6U;
    return out;
}

std::optional<FrameList> ListFrames(std::span<const std::uint8_t> data, std::string& error) {
    FrameList list;
    std::size_t at = 0;
    while (at < data.size()) {
        // There is no search for the next sync: stray bytes between or after frames, even fewer
        // than four, fail the whole list.
        const std::optional<Mp3FrameHeader> header = ParseFrameHeader(data.subspan(at));
        if (!header || header->layer != 3) {
            error = "no MPEG layer III frame at byte " + std::to_string(at);
            return std::nullopt;
        }
        if (list.first && (header->version != list.first->version ||
                           header->sample_rate != list.first->sample_rate)) {
            error = "the frame at byte " + std::to_string(at) + " changes the sample rate";
            return std::nullopt;
        }
        // Compared with what is left, as `at` is below the size here and the subtraction cannot
        // wrap.
        if (header->length > data.size() - at) {
            error = "the frame at byte " + std::to_string(at) + " is cut short";
            return std::nullopt;
        }
        if (!list.first) list.first = header;
        // Compares indexes, not lengths, so frames of 417 and 418 bytes that differ only in
        // padding still count as one bit rate.
        if (header->bitrate_index != list.first->bitrate_index) list.same_bitrate = false;
        list.frames.push_back({at, header->length});
        at += header->length;
    }
    if (list.frames.empty()) {
        error = "no frames at all";
        return std::nullopt;
    }
    return list;
}

}  // namespace velk::cli
