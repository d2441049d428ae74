// One track encoded on several cores: each piece is its own encoder run over a range of
// the decoded samples, cut on the frame grid, with a little audio either side so the
// encoder is settled at the cut. With the bit reservoir off each frame holds its own
// data, so the frames of the pieces can be put end to end; one Info (or Xing) frame with
// a LAME tag in front gives the whole's length, encoder delay and padding, so decoders
// that trim for gapless playback trim exactly as for a file encoded whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcode/mp3_frames.h"

namespace velk::cli {

constexpr std::uint64_t kLayer3Samples = 1152;  // per MPEG-1 layer III frame
// LAME's encoder delay: frame k of an encoding started at sample 0 holds the audio around
// sample k * 1152 - 576, so an encoding started on the frame grid keeps the whole's frames.
constexpr std::uint32_t kEncoderDelay = 576;
// Frames encoded before and after a piece's own, dropped: enough for the encoder's
// analysis to see the same audio around the cut as it does in a whole encoding.
constexpr std::uint64_t kPreRollFrames = 2;
constexpr std::uint64_t kPostRollFrames = 2;

struct PieceRange {
    std::uint64_t first_frame = 0;  // the whole's frames this piece gives: from here
    std::uint64_t end_frame = 0;    // to here (exclusive); for the last, to the end
    bool last = false;
    std::uint64_t encode_from = 0;  // the frame its encoding starts at
    std::uint64_t encode_to = 0;    // and ends at (exclusive; not for the last)
    std::uint64_t FromSample() const { return encode_from * kLayer3Samples; }
    std::uint64_t ToSample() const { return encode_to * kLayer3Samples; }
};

// The frames a whole encoding of `samples` samples has.
std::uint64_t FramesFor(std::uint64_t samples);

// The piece of up to `piece_frames` frames (at least one) from frame `first` of a whole of
// `frames`: it takes the rest when a rest shorter than `min_frames` would be left.
PieceRange PieceAt(std::uint64_t first, std::uint64_t piece_frames, std::uint64_t frames,
                   std::uint64_t min_frames);

// The Info/Xing frame for `audio` (the frames `list` describes): frame and byte counts,
// seek table, LAME tag with delay and padding for `samples` samples and both CRCs.
std::optional<std::vector<std::uint8_t>> InfoFrame(std::span<const std::uint8_t> audio,
                                                   const FrameList& list, std::uint64_t samples,
                                                   std::string& error);

// A track put together where its pieces lie, to be written in this order: the length
// frame, then a run of each piece's bytes (its own frames).
struct SplicedTrack {
    std::vector<std::uint8_t> info;
    std::vector<std::span<const std::uint8_t>> audio;  // within the pieces given
    std::size_t first_frame = 0;                       // the audio's first frame's bytes
};

// The whole track from its pieces' encoder output (in the order of `ranges`), which must
// be frames at `sample_rate`, without copying the pieces' frames; `error` says what does
// not fit otherwise.
std::optional<SplicedTrack> SpliceInPlace(std::span<const PieceRange> ranges,
                                          std::span<const std::vector<std::uint8_t>> pieces,
                                          std::uint64_t samples, int sample_rate,
                                          std::string& error);

}  // namespace velk::cli
