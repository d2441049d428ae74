// The one load and store loop of the directory and the allocation table: a table
// spread over whole blocks, read block by block into its image and written back block
// by block, each erased first. Each table says where its blocks lie (table_blocks.h);
// how they are read and written is here.
#pragma once

#include <cstdint>
#include <span>

#include "device/status.h"
#include "tables/table_blocks.h"

namespace velk {

// Reads the blocks in order into image, block_bytes from each, and zeros the rest of
// the image. Stops at the first block that could not be read whole and returns its
// failure with the whole image zeroed: a table read in part must never be stored back.
Status LoadTableBlocks(const TableBlocks& blocks, int block_bytes, std::span<std::uint8_t> image);

// Writes the image back over the blocks in order, block_bytes to each, each with
// RewriteBlock. Stops at the first failure and returns it.
Status StoreTableBlocks(const TableBlocks& blocks, int block_bytes,
                        std::span<const std::uint8_t> image);

}  // namespace velk
