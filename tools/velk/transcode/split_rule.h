// When a track is converted in pieces on several cores instead of whole on one. Whole
// files keep the encoder's bit reservoir (better sound at the same rate), so a file is
// cut only when there is not enough else waiting to keep the workers busy: each worker
// should get about an equal share of the waiting work, and a file longer than a share
// is cut into pieces of a kPiecesPerShare'th of a share, so that a worker that gets less of
// the machine than the others (a shared one) leaves pieces to them. Each piece is carved
// off as a worker takes it, by the share then, so they shrink as the end nears. None is
// shorter than kMinPieceSeconds: every piece pays for opening the file, a seek, the
// encoder's start and two frames more each side, about 1.2 ms of CPU through the FLAC
// converter (a fifth of a second of audio) and 3 ms through FFmpeg's. The shortest pieces
// are the album's last, and the workers end as far apart as one of them takes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velk::cli {

constexpr std::uint64_t kMinPieceSeconds = 2;
constexpr std::uint64_t kPiecesPerShare = 3;

// What a source must tell before it is cut: its decoded length, exactly, and a rate the
// encoder keeps (so the frame grid is the source's). FLAC's stream header says both;
// other sources are converted whole.
struct SplitSource {
    int sample_rate = 0;
    std::uint64_t samples = 0;
};
std::optional<SplitSource> ParseFlacStreamInfo(std::span<const std::uint8_t> head);
std::optional<SplitSource> ReadSplitSource(const std::string& path);

// The work of converting a source whose length is known, in the units of the others' (their
// size): the bytes of a CD-quality FLAC of that length, about 2.5 a sample.
std::uint64_t SplitWork(const SplitSource& source);

struct SplitInput {
    SplitSource source;
    std::uint64_t work = 0;       // this file's (its size)
    std::uint64_t open_work = 0;  // of everything not finished yet, this file included
    unsigned workers = 1;
};

// The shortest piece worth an encoder's start, in frames at `sample_rate`.
std::uint64_t MinPieceFrames(int sample_rate);

// Frames of the file's first piece, or 0 to convert the file whole. Cut with PieceAt and
// MinPieceFrames, it gives two pieces at least.
std::uint64_t PieceFrames(const SplitInput& input);

// The frames of the next piece of a file already cut, `frames_left` of it not yet given
// to a worker: the same part of a share as the first, of the share the work open now
// gives. The open work shrinks as the album's end nears, and so do the pieces, so the
// workers end about together instead of some idling while others finish long pieces.
// Never shorter than the least piece, and the rest when less would be left.
std::uint64_t NextPieceFrames(const SplitInput& input, std::uint64_t frames_left);

}  // namespace velk::cli
