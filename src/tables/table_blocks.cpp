/*
 * Classifies block addresses by the geometry and lists in Media(), each test building on the last.
 * BlockBytesAt wants a usable block size, IsTableBlock also rules out the system area, and
 * IsDirectoryBlock also rules out listed and bad blocks. Nothing is cached, so an answer holds
 * only until the media state changes.
 */
#include "tables/table_blocks.h"

#include <algorithm>

#include "media/address.h"
#include "wire/byte_order.h"
#include "wire/system_area.h"

namespace velk {

namespace {

bool Listed(std::span<const std::uint16_t, kListSlots> list, int address) {
    for (const std::uint16_t entry : list) {
        if (entry == kListEnd) return false;
        if (entry == address) return true;
    }
    return false;
}

bool InBadBlockTable(int address) {
    const ConstBytes table{Media().bad_block_table};
    // Entries are two bytes each; testing at + 1 keeps the load inside the table.
    for (std::size_t at = 0; at + 1 < table.size(); at += 2) {
        const int entry = LoadLe16(table, at);
        if (entry == kListEnd) return false;
        if (entry == address) return true;
    }
    return false;
}

}  // namespace

int BlockBytesAt(int address) {
    // Checked first because the result of ChipOf indexes chips without a further check.
    if (GlobalIndexOf(address) < 0) return 0;
    const int bytes = Media().chips[static_cast<std::size_t>(ChipOf(address))].block_bytes;
    return bytes > 0 && bytes <= kMaxBlockBytes ? bytes : 0;
}

bool IsSystemArea(int address) {
    return IsSystemAreaBlock(address, Media().chips[0].block_bytes);
}

bool IsTableBlock(int address) {
    return BlockBytesAt(address) > 0 && !IsSystemArea(address);
}

TableBlocks ListedTableBlocks(std::span<const std::uint16_t, kListSlots> list, int max_blocks,
                              int block_bytes) {
    TableBlocks out;
    // Keeps i inside both list and out.blocks; a negative max_blocks yields no blocks.
    const int limit = std::clamp(max_blocks, 0, kListSlots);
    for (int i = 0; i < limit; ++i) {
        const int entry = list[static_cast<std::size_t>(i)];
        if (entry == kListEnd) break;
        if (!IsTableBlock(entry) || BlockBytesAt(entry) != block_bytes) {
            // One unfit entry rejects the whole list, whereas an empty list gives count 0.
            out.count = -1;
            return out;
        }
        out.blocks[static_cast<std::size_t>(out.count++)] = entry;
    }
    return out;
}

bool IsReservedBlock(int address) {
    const MediaState& m = Media();
    return IsSystemArea(address) || Listed(m.fdt_block_list, address) ||
           Listed(m.fat_block_list, address) || Listed(m.third_block_list, address) ||
           InBadBlockTable(address);
}

bool IsDirectoryBlock(int address) {
    return IsTableBlock(address) && !IsReservedBlock(address);
}

}  // namespace velk
