// The writes a repair makes, each with the erase-before-write and the 1 ms pauses that
// the library's own table stores make (RewriteBlock). Each gives its first failure,
// after which nothing more is sent.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "check/media_scan.h"
#include "device/status.h"

namespace velk::check {

// Writes bytes over the blocks of list, one block of chip 0's size each.
Status WriteSpread(const Geometry& geometry, const std::vector<int>& list,
                   const std::vector<std::uint8_t>& bytes);
Status WriteTableBlock(const Geometry& geometry, int block, const std::vector<std::uint8_t>& bytes);
Status WriteSystemBlock(const Geometry& geometry,
                        const std::array<std::uint8_t, kSystemBlockBytes>& image);
// The library's in-memory tables no longer match the flash: reload the system block
// and start again from the root. The load's status.
Status ResetTablesAfterCheck();

}  // namespace velk::check
