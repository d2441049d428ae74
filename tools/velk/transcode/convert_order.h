// Which conversion a free worker starts next. The files are stored in the command's
// order, but whole-file conversions end in waves: when the long ones start last, the
// command ends with one core encoding and the others idle. So the next file to be stored
// goes first (the transfer must not wait for it), then the longest of those ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velk::cli {

struct OrderCandidate {
    bool waiting = false;    // not started yet
    std::uint64_t work = 0;  // how long it is likely to take: its source's size
};

// `ahead` is the queue from the next file to be stored on, as far as the queue may run
// ahead of the transfer. Returns the index to start, or nothing when none waits.
std::optional<std::size_t> PickNextConversion(std::span<const OrderCandidate> ahead);

}  // namespace velk::cli
