// The writes a repair makes, each with the erase-before-write and the 1 ms pauses that
// the library's own table stores make.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "check/media_scan.h"

namespace velk::check {

void EraseBlock(int address);
// Writes bytes over the blocks of list, one block of chip 0's size each.
void WriteSpread(const Geometry& geometry, const std::vector<int>& list,
                 const std::vector<std::uint8_t>& bytes);
void WriteTableBlock(const Geometry& geometry, int block, const std::vector<std::uint8_t>& bytes);
void WriteSystemBlock(const Geometry& geometry,
                      const std::array<std::uint8_t, kSystemBlockBytes>& image);
// The library's in-memory tables no longer match the flash: reload the system block
// and start again from the root.
void ResetTablesAfterCheck();

}  // namespace velk::check
