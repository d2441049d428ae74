// The bytes of a player's store, whether in memory or in an image file:
//
//   0       header (4096 bytes, little-endian fields)
//             0  magic "velk-sim"        8  version (1)        12  chip count
//            16  maker, device per chip (4 x 2 bytes)          24  bad-block count
//            28  program-twice violations (64 bits as two LE32, low first)
//            36  offset of the erase counts    40  offset of the programmed-page bits
//            44  offset of the flash data      48  total size (64 bits, low first)
//            64  bad blocks, LE16 BlockAddress each, ascending, up to kMaxBadBlocks
//   ...     erase counts: LE32 per block, chips in order
//   ...     programmed-page bits: one per page, chips in order, LSB first
//   ...     flash data, chips in order, every byte inverted so that erased is zero
//
// Every region starts on a 64 KiB boundary so erased blocks can be punched out of the
// file as holes on any common file system.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/geometry.h"

namespace velk::sim {

inline constexpr std::size_t kHeaderBytes = 4096;
inline constexpr int kMaxBadBlocks = 1024;
inline constexpr std::uint32_t kImageVersion = 1;

struct ImageLayout {
    int chip_count = 0;
    std::array<ChipId, kMaxChips> ids{};
    std::array<ChipGeometry, kMaxChips> geometry{};
    std::array<std::uint32_t, kMaxChips> first_block{};  // of each chip, counted over all chips
    std::array<std::size_t, kMaxChips> first_page{};
    std::uint32_t total_blocks = 0;
    // Byte offsets fit a size_t even on 32-bit hosts: four of the largest chips are 512 MB.
    std::size_t total_pages = 0;
    std::size_t erase_counts_at = 0;
    std::size_t programmed_at = 0;
    std::size_t data_at = 0;
    std::size_t total_bytes = 0;
};

// The layout for a chip set of 1 to 4 chips (caller checks the count).
ImageLayout LayoutFor(std::span<const ChipId> chips);

struct ImageHeader {
    std::vector<ChipId> chips;
    std::vector<std::uint16_t> bad_blocks;
};

// Why this chip set and bad-block list cannot make a player; "" when they can.
// Bad blocks must name an existing block; duplicates are allowed and merged.
std::string CheckChipSet(std::span<const ChipId> chips, std::span<const std::uint16_t> bad_blocks);

// Writes a fresh header for header.chips and the sorted, merged bad blocks.
void WriteHeader(std::span<std::uint8_t> store, const ImageHeader& header,
                 const ImageLayout& layout);

// Reads and checks the header of an image of image_size bytes. Whatever the file
// holds, a header that does not describe a consistent player gives a reason in error.
bool ReadHeader(std::span<const std::uint8_t> store, std::uint64_t image_size, ImageHeader& out,
                std::string& error);

// The program-twice counter kept in the header.
std::uint64_t LoadViolations(std::span<const std::uint8_t> store);
void StoreViolations(std::span<std::uint8_t> store, std::uint64_t value);

// The bad blocks sorted and without duplicates.
std::vector<std::uint16_t> MergeBadBlocks(std::span<const std::uint16_t> bad_blocks);

}  // namespace velk::sim
