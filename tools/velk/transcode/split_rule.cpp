#include "transcode/split_rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "transcode/mp3_splice.h"

namespace velk::cli {
namespace {

constexpr std::size_t kStreamInfoEnd = 8 + 18;  // "fLaC", block header, fields up to the count

bool RateKept(int rate) {
    return rate == 44100 || rate == 48000 || rate == 32000;
}

}  // namespace

std::optional<SplitSource> ParseFlacStreamInfo(std::span<const std::uint8_t> head) {
    if (head.size() < kStreamInfoEnd || head[0] != 'f' || head[1] != 'L' || head[2] != 'a' ||
        head[3] != 'C' || (head[4] & 0x7FU) != 0 || head[5] != 0 || head[6] != 0 || head[7] != 34) {
        return std::nullopt;
    }
    SplitSource source;
    source.sample_rate =
        static_cast<int>((static_cast<unsigned>(head[18]) << 12U) |
                         (static_cast<unsigned>(head[19]) << 4U) | (head[20] >> 4U));
    std::uint64_t samples = head[21] & 0xFU;
    for (std::size_t i = 22; i < 26; ++i) samples = (samples << 8U) | head[i];
    source.samples = samples;
    // A count of 0 means the writer did not know it.
    if (!RateKept(source.sample_rate) || source.samples == 0) return std::nullopt;
    return source;
}

std::optional<SplitSource> ReadSplitSource(const std::string& path) {
    std::array<std::uint8_t, kStreamInfoEnd> head{};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t n = pread(fd, head.data(), head.size(), 0);
    close(fd);
    if (n != static_cast<ssize_t>(head.size())) return std::nullopt;
    return ParseFlacStreamInfo(head);
}

std::uint64_t SplitWork(const SplitSource& source) {
    return source.samples * 5 / 2;
}

std::uint64_t MinPieceFrames(int sample_rate) {
    return kMinPieceSeconds * static_cast<std::uint64_t>(sample_rate) / kLayer3Samples;
}

namespace {

// A kPiecesPerShare'th of a worker's share of the open work, in the file's frames; never
// shorter than the least piece.
std::uint64_t PartOfAShare(const SplitInput& input) {
    const std::uint64_t share = input.open_work / std::max(1U, input.workers);
    const std::uint64_t frames = FramesFor(input.source.samples);
    const std::uint64_t piece = frames * share / std::max<std::uint64_t>(1, input.work);
    return std::max(MinPieceFrames(input.source.sample_rate), piece / kPiecesPerShare);
}

}  // namespace

std::uint64_t PieceFrames(const SplitInput& input) {
    if (input.workers < 2 || input.work == 0 || input.source.samples == 0) return 0;
    if (input.work <= input.open_work / input.workers) return 0;
    const std::uint64_t frames = FramesFor(input.source.samples);
    const std::uint64_t min_frames = MinPieceFrames(input.source.sample_rate);
    const std::uint64_t piece = PartOfAShare(input);
    // Two pieces at least, each of the least length, or it is not worth a second start.
    if (piece >= frames || frames - piece < min_frames) return 0;
    return piece;
}

std::uint64_t NextPieceFrames(const SplitInput& input, std::uint64_t frames_left) {
    const std::uint64_t piece = std::min(frames_left, PartOfAShare(input));
    return frames_left - piece < MinPieceFrames(input.source.sample_rate) ? frames_left : piece;
}

}  // namespace velk::cli
