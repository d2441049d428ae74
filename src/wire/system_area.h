// The system area: the blocks at the start of chip 0 that hold the system block image.
// The image is 16384 bytes, so it takes blocks 0 and 1 on chips of 8 KB blocks and
// block 0 alone on the others. No table, chain or directory may lie there.
#pragma once

#include "wire/block_address.h"

namespace velk {

inline constexpr int kSystemBlockBytes = 16384;

// Blocks of chip 0 that the image fills, given chip 0's block size; one when that size
// is not known.
constexpr int SystemAreaBlocks(int chip0_block_bytes) {
    if (chip0_block_bytes <= 0) return 1;
    return (kSystemBlockBytes + chip0_block_bytes - 1) / chip0_block_bytes;
}

constexpr bool IsSystemAreaBlock(int address, int chip0_block_bytes) {
    return address >= 0 && ChipOf(address) == 0 &&
           BlockOf(address) < SystemAreaBlocks(chip0_block_bytes);
}

}  // namespace velk
