// What the file system a format replaces says about its blocks, read before the format
// writes anything: a block that a sound file system calls free is erased already (the
// library erases a chain's blocks when it frees them), so only the blocks it calls used
// can hold data the new file system must not inherit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "wire/system_block_layout.h"

namespace velk {

// One bit per global block index, as in the bitmap of a system block.
using BlockBits = std::array<std::uint8_t, kBitmapBytes>;
inline constexpr int kBitmapBits = kBitmapBytes * 8;

// Block g's bit in a bitmap laid out as the system block's (g within it).
inline bool BitOf(std::span<const std::uint8_t> bitmap, int g) {
    return ((bitmap[static_cast<std::size_t>(g / 8)] >> (g % 8)) & 1) != 0;
}

// From block 0 as the player holds it, read after the chips have been identified and
// the bad blocks queried for the format: the old bitmap, when every check passes; none
// when block 0 cannot be read or cannot be trusted to name every block that holds data
// (erased, another signature, other chips, the two bitmap copies differing, a list or
// a counter no format or file operation would leave, a bad-block table not the one the
// player gives now, a free-space counter above formatted_free_bytes or not in whole blocks).
std::optional<BlockBits> BlocksTheOldFileSystemUses(std::int32_t formatted_free_bytes);

}  // namespace velk
