#include "transcode/split_rule.h"

#include <algorithm>

#include "transcode/flac_header.h"
#include "transcode/mp3_splice.h"

namespace velk::cli {
namespace {

std::optional<SplitSource> SplitSourceOf(const std::optional<FlacHeader>& header) {
    // A count of 0 means the writer did not know it.
    if (!header || !Mpeg1Rate(header->sample_rate) || header->samples == 0) return std::nullopt;
    return SplitSource{header->sample_rate, header->samples};
}

// A kPiecesPerShare'th of a worker's share of the open work, in the file's frames; never
// shorter than the least piece.
std::uint64_t PartOfAShare(const SplitInput& input) {
    const std::uint64_t share = input.open_work / std::max(1U, input.workers);
    const std::uint64_t frames = FramesFor(input.source.samples);
    const std::uint64_t piece = frames * share / std::max<std::uint64_t>(1, input.work);
    return std::max(MinPieceFrames(input.source.sample_rate), piece / kPiecesPerShare);
}

}  // namespace

std::optional<SplitSource> ParseFlacStreamInfo(std::span<const std::uint8_t> head) {
    return SplitSourceOf(ParseFlacHeader(head));
}

std::optional<SplitSource> ReadSplitSource(const std::string& path) {
    return SplitSourceOf(ReadFlacHeader(path));
}

std::uint64_t SplitWork(const SplitSource& source) {
    return source.samples * 5 / 2;
}

std::uint64_t MinPieceFrames(int sample_rate) {
    return kMinPieceSeconds * static_cast<std::uint64_t>(sample_rate) / kLayer3Samples;
}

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
