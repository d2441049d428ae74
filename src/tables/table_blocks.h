// Where the tables may lie. Every load and store of a directory or allocation table
// checks its blocks here first, so that a damaged system block, directory entry or
// chain can never send a transfer outside the chips present, outside the in-memory
// images, or onto the system block itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "media/media_state.h"

namespace velk {

// Block bytes of the chip holding address, or 0 when address names no block of a
// chip that is present (or that chip's record holds no usable geometry).
int BlockBytesAt(int address);

// True for the blocks that hold the system block image (wire/system_area.h), by the
// block size of chip 0 as identified.
bool IsSystemArea(int address);

// A block a table may be read from or written to: a block of a present chip, outside
// the system area.
bool IsTableBlock(int address);

// The blocks of a table block list as a load or a store uses them: in list order up
// to the end mark, at most max_blocks of them. count is -1 when a listed block is no
// table block or lies on a chip whose block size is not block_bytes.
struct TableBlocks {
    std::array<int, kListSlots> blocks{};
    int count = 0;
};
TableBlocks ListedTableBlocks(std::span<const std::uint16_t, kListSlots> list, int max_blocks,
                              int block_bytes);

// True for blocks that no chain may give back: the system area, every block of the
// three table lists and every block of the bad-block table.
bool IsReservedBlock(int address);

// A block that may hold a subdirectory's table: a table block that is none of the
// reserved ones, so that a damaged entry can never have a directory store
// overwrite the root, the FAT or the system block.
bool IsDirectoryBlock(int address);

}  // namespace velk
