#include "transcode/mp3_splice.h"

#include <algorithm>
#include <array>

namespace velk::cli {
namespace {

constexpr std::size_t kXingBytes = 120;  // tag, flags, frames, bytes, 100-entry TOC, quality
constexpr std::size_t kLameBytes = 36;
constexpr std::size_t kTagCrcCovers = 190;  // the LAME tag's CRC is over the frame's start
constexpr std::uint32_t kXingAllFields = 0x0F;
constexpr std::uint32_t kMaxPadding = 0xFFF;  // a 12-bit field
// Gapless decoders trust the delay and padding only behind an encoder name they know;
// the frames are LAME's.
constexpr std::array<char, 9> kEncoderName{'L', 'A', 'M', 'E', '3', '.', '1', '0', '0'};

void StoreBe32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void StoreBe16(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>((v >> 8U) & 0xFFU);
    b[at + 1] = static_cast<std::uint8_t>(v & 0xFFU);
}

// CRC-16 with the reflected polynomial 0x8005 and no initial value, as the LAME tag has.
// It covers the whole track's audio, at the serial end of a cut file: eight bytes a step
// through eight tables (table k carries a byte's remainder k bytes further) take a 1.4 MB
// track in about half a millisecond, where a bit a step took ten.
using Crc16Tables = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr Crc16Tables kCrc16Tables = [] {
    Crc16Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? (crc >> 1U) ^ 0xA001U : crc >> 1U;
        t[0][i] = static_cast<std::uint16_t>(crc);
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8U) ^ t[0][t[k - 1][i] & 0xFFU]);
        }
    }
    return t;
}();

// `crc`: the CRC of the bytes before `data`, so runs of a whole may be taken in turn.
std::uint16_t Crc16(std::span<const std::uint8_t> data, std::uint16_t start = 0) {
    std::uint32_t crc = start;
    std::size_t at = 0;
    for (; at + 8 <= data.size(); at += 8) {
        // The first byte has the most bytes after it in the step, so the farthest table.
        const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(data[at + i]); };
        crc = static_cast<std::uint32_t>(
            kCrc16Tables[7][(b(0) ^ crc) & 0xFFU] ^ kCrc16Tables[6][(b(1) ^ (crc >> 8U)) & 0xFFU] ^
            kCrc16Tables[5][b(2)] ^ kCrc16Tables[4][b(3)] ^ kCrc16Tables[3][b(4)] ^
            kCrc16Tables[2][b(5)] ^ kCrc16Tables[1][b(6)] ^ kCrc16Tables[0][b(7)]);
    }
    for (; at < data.size(); ++at) {
        crc = (crc >> 8U) ^ kCrc16Tables[0][(crc ^ data[at]) & 0xFFU];
    }
    return static_cast<std::uint16_t>(crc);
}

}  // namespace

std::uint64_t FramesFor(std::uint64_t samples) {
    return (samples + kEncoderDelay + kLayer3Samples - 1) / kLayer3Samples;
}

PieceRange PieceAt(std::uint64_t first, std::uint64_t piece_frames, std::uint64_t frames,
                   std::uint64_t min_frames) {
    std::uint64_t end = std::min(frames, first + std::max<std::uint64_t>(piece_frames, 1));
    if (frames - end < min_frames) end = frames;
    PieceRange piece;
    piece.first_frame = first;
    piece.end_frame = end;
    piece.last = end == frames;
    piece.encode_from = first - std::min(first, kPreRollFrames);
    piece.encode_to = piece.last ? 0 : end + kPostRollFrames;
    return piece;
}

namespace {

// The Info/Xing frame for audio of `audio_bytes` whose CRC is `audio_crc` and whose first
// frame starts with `first_header`.
std::optional<std::vector<std::uint8_t>> InfoFrameOf(
    const std::array<std::uint8_t, 4>& first_header, std::uint64_t audio_bytes,
    std::uint16_t audio_crc, const FrameList& list, std::uint64_t samples, std::string& error) {
    const Mp3FrameHeader& like = *list.first;
    const std::size_t tag_at = 4 + like.SideInfoBytes();
    const std::size_t needed = std::max(tag_at + kXingBytes + kLameBytes, kTagCrcCovers + 2);
    // A constant bit rate keeps its rate in the Info frame when the tag fits; else the
    // smallest rate whose frame holds it.
    int index = list.same_bitrate ? like.bitrate_index : 1;
    std::size_t length = 0;
    for (; index <= 14; ++index) {
        length = FrameLength(like.version, like.layer, Kbps(like.version, like.layer, index),
                             like.sample_rate, false);
        if (length >= needed) break;
    }
    const std::uint64_t frames = list.frames.size();
    const std::uint64_t coded = frames * static_cast<std::uint64_t>(like.samples);
    if (index > 14 || coded < samples + kEncoderDelay ||
        coded - samples - kEncoderDelay > kMaxPadding) {
        error = index > 14 ? "no frame holds the length tag"
                           : "the pieces do not add up to the track's length";
        return std::nullopt;
    }
    const std::uint64_t total = length + audio_bytes;
    if (total > 0xFFFFFFFFU || frames > 0xFFFFFFFFU) {
        error = "the track is too long for its length tag";
        return std::nullopt;
    }
    std::vector<std::uint8_t> frame(length, 0);
    std::span<std::uint8_t> f(frame);
    StoreBe32(f, 0, HeaderWithBitrate(first_header, index));
    const std::array<char, 4> name = list.same_bitrate ? std::array<char, 4>{'I', 'n', 'f', 'o'}
                                                       : std::array<char, 4>{'X', 'i', 'n', 'g'};
    std::copy(name.begin(), name.end(), frame.begin() + static_cast<long>(tag_at));
    StoreBe32(f, tag_at + 4, kXingAllFields);
    StoreBe32(f, tag_at + 8, static_cast<std::uint32_t>(frames));
    StoreBe32(f, tag_at + 12, static_cast<std::uint32_t>(total));
    // The seek table: where each hundredth of the track starts, in 256ths of the file.
    for (std::size_t i = 0; i < 100; ++i) {
        const std::uint64_t at = length + list.frames[i * frames / 100].offset;
        f[tag_at + 16 + i] =
            static_cast<std::uint8_t>(std::min<std::uint64_t>(255, 256 * at / total));
    }
    const std::size_t lame = tag_at + kXingBytes;
    std::copy(kEncoderName.begin(), kEncoderName.end(), frame.begin() + static_cast<long>(lame));
    const auto padding = static_cast<std::uint32_t>(coded - samples - kEncoderDelay);
    f[lame + 21] = static_cast<std::uint8_t>(kEncoderDelay >> 4U);
    f[lame + 22] = static_cast<std::uint8_t>(((kEncoderDelay & 0xFU) << 4U) | (padding >> 8U));
    f[lame + 23] = static_cast<std::uint8_t>(padding & 0xFFU);
    StoreBe32(f, lame + 28, static_cast<std::uint32_t>(total));
    StoreBe16(f, lame + 32, audio_crc);
    StoreBe16(f, lame + 34, Crc16(f.first(kTagCrcCovers)));
    return frame;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> InfoFrame(std::span<const std::uint8_t> audio,
                                                   const FrameList& list, std::uint64_t samples,
                                                   std::string& error) {
    if (audio.size() < 4 || !list.first) {
        error = "no frames to describe";
        return std::nullopt;
    }
    return InfoFrameOf({audio[0], audio[1], audio[2], audio[3]}, audio.size(), Crc16(audio), list,
                       samples, error);
}

std::optional<SplicedTrack> SpliceInPlace(std::span<const PieceRange> ranges,
                                          std::span<const std::vector<std::uint8_t>> pieces,
                                          std::uint64_t samples, int sample_rate,
                                          std::string& error) {
    if (ranges.empty() || ranges.size() != pieces.size()) {
        error = "no pieces to put together";
        return std::nullopt;
    }
    SplicedTrack track;
    FrameList whole;
    std::uint64_t bytes = 0;
    std::uint16_t crc = 0;
    for (std::size_t p = 0; p < ranges.size(); ++p) {
        const std::string which = "piece " + std::to_string(p + 1) + ": ";
        std::optional<FrameList> list = ListFrames(pieces[p], error);
        if (!list) {
            error.insert(0, which);
            return std::nullopt;
        }
        const PieceRange& r = ranges[p];
        if (list->first->version != 1 || list->first->sample_rate != sample_rate) {
            error = which + "the encoder changed the sample rate";
            return std::nullopt;
        }
        const std::uint64_t from = r.first_frame - r.encode_from;
        const std::uint64_t to = r.last ? list->frames.size() : r.end_frame - r.encode_from;
        if (to > list->frames.size() || from >= to) {
            error = which + "the encoder gave " + std::to_string(list->frames.size()) +
                    " frames, too few for its range";
            return std::nullopt;
        }
        if (!whole.first) {
            whole.first = list->first;
            track.first_frame = list->frames[from].length;
        }
        if (!list->same_bitrate || list->first->bitrate_index != whole.first->bitrate_index) {
            whole.same_bitrate = false;
        }
        // The frames walked lie back to back: the piece's own are one run of its bytes.
        const std::size_t begin = list->frames[from].offset;
        const std::size_t end = list->frames[to - 1].offset + list->frames[to - 1].length;
        for (std::uint64_t k = from; k < to; ++k) {
            whole.frames.push_back(
                {bytes + list->frames[k].offset - begin, list->frames[k].length});
        }
        const std::span<const std::uint8_t> run =
            std::span<const std::uint8_t>(pieces[p]).subspan(begin, end - begin);
        crc = Crc16(run, crc);
        bytes += run.size();
        track.audio.push_back(run);
    }
    const std::span<const std::uint8_t> first = track.audio.front();
    std::optional<std::vector<std::uint8_t>> info =
        InfoFrameOf({first[0], first[1], first[2], first[3]}, bytes, crc, whole, samples, error);
    if (!info) return std::nullopt;
    track.info = std::move(*info);
    return track;
}

}  // namespace velk::cli
