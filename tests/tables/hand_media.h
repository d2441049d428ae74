// A media laid out by hand for the table tests: a system block with the chips'
// descriptors, the table block lists, the signature and a bitmap whose holes the
// test chooses, written to block 0 of a player that is already open; zeroed FDT and
// FAT blocks. Independent of the low-level format, so each case controls exactly
// which blocks are free.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace velk::test {

struct HandLayout {
    // Empty: the blocks right after the system area, as many as the media needs.
    std::vector<std::uint16_t> fdt_blocks;
    std::vector<std::uint16_t> fat_blocks;
    // Directory-entry capacity to write into the media state after the load; 0 keeps
    // what the load computed.
    int capacity = 0;
};

// Identifies the chips, writes the system block and blank tables, and loads it all
// with Read_Flash_Info. Blocks in use: the system area, the table blocks and the last
// two blocks of the media.
void FormatByHand(const HandLayout& layout = {});

// Changes the bitmap on flash (through the system block image) and reloads it.
void MarkOnFlash(std::initializer_list<int> addresses, int mode);
// Marks every block from first to last (BlockAddress values of one chip) in use.
void MarkRangeOnFlash(int first, int last);
// Makes every block of the media used except those named.
void LeaveOnlyFree(const std::vector<int>& free_addresses);

// True when the block's bit is set in the system block image in memory.
bool MarkedInMemory(int address);

}  // namespace velk::test
