// Which samples of a decoded block a conversion keeps: both converter modules cut a piece
// by this one rule, so their pieces cover the same samples. Header only: the FLAC
// converter links no C++ runtime.
#pragma once

#include <algorithm>
#include <cstdint>

#include "transcode/module/convert_api.h"

namespace velk::convert {

struct PieceWindow {
    std::uint64_t skip = 0;  // samples before the piece's first
    std::uint64_t take = 0;  // samples up to the piece's end (skip included); none if <= skip
    bool ends = false;       // the piece ends within this block
};

// For a block of `count` samples starting at source sample `position`: a whole file keeps
// them all; a piece keeps [from, to), to the end when `to` is 0.
constexpr PieceWindow WindowOf(const VelkConvertJob& job, std::uint64_t position,
                               std::uint64_t count) {
    PieceWindow w{0, count, false};
    if (job.piece == 0) return w;
    w.skip = job.from > position ? std::min(count, job.from - position) : 0;
    if (job.to != 0) {
        const std::uint64_t end = job.to > position ? job.to - position : 0;
        w.take = std::min(count, end);
        w.ends = position + count >= job.to;
    }
    return w;
}

}  // namespace velk::convert
