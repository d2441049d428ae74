// A read-only picture of everything on the player that the file system consists of,
// decoded straight from the flash. The checker reads it without the table loads of the
// library, so that a damaged system block or table cannot steer what it looks at.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device/status.h"
#include "media/media_state.h"

namespace velk::check {

struct Geometry {
    int chip_count = 0;
    std::array<int, kMaxChips> blocks{};
    std::array<int, kMaxChips> block_bytes{};
    std::array<std::uint8_t, kMaxChips> maker{};
    std::array<std::uint8_t, kMaxChips> device{};
    int total_blocks = 0;
    int fdt_block_count = 0;
    int fat_block_count = 0;
    int entry_capacity = 0;
    int first_fdt_block = 1;  // where the format puts the directory table

    int BlockBytes0() const { return block_bytes[0]; }
    // Global block index of a BlockAddress, -1 when it names no block of a chip present.
    int GlobalOf(int address) const;
    int AddressOf(int g) const;
    std::int64_t TotalBytes() const;
};

struct Chain {
    int slot = 0;
    std::uint8_t kind = 0;
    std::uint32_t sectors = 0;
    std::vector<int> blocks;  // BlockAddress values, in chain order
    bool ended = false;       // an end mark was met within 19 runs
    std::string run_problem;  // why the walk stopped early, empty when it did not
};

struct Entry {
    std::string name;  // raw bytes, up to the first zero or 117
    std::uint8_t attribute = 0;
    std::uint32_t size = 0;
    int start_block = 0;
    int table = 0;  // index into Scan::tables of the table holding it
    int slot = 0;   // slot index in that table
    bool IsDirectory() const { return (attribute & 0x10) != 0; }
};

struct Table {
    int block = 0;  // 0: the root
    int parent_table = -1;
    std::string path;  // "/" for the root, "/a/b" below
    int capacity = 0;  // slots
    std::vector<std::uint8_t> bytes;
};

struct Scan {
    Geometry geometry;
    std::array<std::uint8_t, kSystemBlockBytes> system_block{};
    bool system_block_sound = false;  // chip count, descriptors and signature agree
    std::vector<std::string> system_problems;
    std::array<std::vector<int>, 3> lists;  // FDT, FAT, third block lists
    std::vector<int> bad_blocks;            // the table's entries before its end
    std::vector<std::uint8_t> fat;          // capacity x 64 bytes
    std::vector<Chain> chains;              // FAT slots in use, in slot order
    std::vector<Table> tables;              // root first, then subdirectories as found

    // The first read that failed. The check stops at it, before any repair is written:
    // a table read only in part would have the repair drop the entries it lost.
    Status read = Status::Ok;
    bool Failed() const { return read != Status::Ok; }
    // Keeps s when it is the first failure; true when s is Ok.
    bool Note(Status s) {
        if (read == Status::Ok) read = s;
        return s == Status::Ok;
    }
};

// Identifies the chips and reads block 0 and the tables it names. false when no
// chip answers or block 0 could not be read whole (scan.read says why).
bool IdentifyAndReadSystem(Scan& scan);

// Reads the FAT blocks and decodes the chains; a failed read in scan.read.
void ReadAllocationTable(Scan& scan);

// Reads the root table; a failed read in scan.read.
void ReadRootTable(Scan& scan);

// Reads one whole block into out (sized to its chip's block bytes): FlashBlockRead's
// status.
Status ReadBlock(const Geometry& geometry, int address, std::vector<std::uint8_t>& out);

// Reads one whole block with a single read command, which the player serves from the
// block's consecutive pages: one round trip a block instead of one a page, for the scan
// of every free block. Bytes that do not arrive read as zeros; Ok when all arrived.
Status ReadBlockAtOnce(const Geometry& geometry, int address, std::vector<std::uint8_t>& out);

// The first and the last page of a block, one after the other in out.
Status ReadBlockEnds(const Geometry& geometry, int address, std::vector<std::uint8_t>& out);

// true when every byte reads 0xFF, as an erased block does.
bool IsErased(std::span<const std::uint8_t> bytes);

// Name of slot k of a table's bytes (up to the first zero or 117 bytes), as the host
// sees it.
std::string SlotName(const std::vector<std::uint8_t>& table, int k);

}  // namespace velk::check
