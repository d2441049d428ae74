// The player's on-flash layouts as the debugging and reporting commands read them:
// the chips (by the wire layer's geometry table), raw block reads through FlashRead,
// and decoders for the system block, allocation table entries and directory slots.
// Every decoder checks its bounds, so a damaged or hostile flash gives odd values,
// never a bad read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/block_address.h"
#include "wire/byte_order.h"
#include "wire/fat_layout.h"
#include "wire/fdt_layout.h"
#include "wire/geometry.h"
#include "wire/system_block_layout.h"

namespace velk::cli {

// The signature's 16 bytes as text.
inline constexpr std::string_view kSignatureText{kSignature, sizeof kSignature};

using Geometry = GeometryRow;

// The row of a device code; null when the table has none.
const Geometry* GeometryOf(std::uint8_t device_code);
const Geometry* GeometryOfMegabytes(int megabytes);

struct Chip {
    std::uint8_t maker_code = 0;
    std::uint8_t device_code = 0;
    // A code outside the table is read as the library reads it: with the fallback row.
    const Geometry* geometry = &kGeometry[kFallbackChipType];
    bool known = false;
};

// The chips as the player reports them now (read-id reply), at most four.
std::vector<Chip> ReadChips();

// Sum of the chips' directory entries: the root's capacity and the FAT's slots.
int EntryCapacity(const std::vector<Chip>& chips);

// "chip 1 block 3 (0x4003)".
std::string DescribeBlock(std::uint16_t address);

// One whole block through the raw page reads. Throws Failure when the address names
// no block of these chips or a page does not arrive.
std::vector<std::uint8_t> ReadRawBlock(const std::vector<Chip>& chips, std::uint16_t address);

// ---- System block -------------------------------------------------------------

// What block 0 always holds, up to the end of the second bitmap.
inline constexpr std::size_t kSystemViewMinBytes = sysblk::kBitmapSecond + kBitmapBytes;

struct Descriptor {
    std::uint8_t maker_code;
    std::uint8_t device_code;
    std::string maker_text;   // up to the first zero of its 16 bytes
    std::string second_text;  // 8 bytes, up to the first zero
    std::string megabytes_text, blocks_text, pages_text, page_bytes_text;
    int megabytes_be;
};

// Block 0 of chip 0, read and decoded. Holds at least kSystemViewMinBytes bytes.
class SystemBlockView {
  public:
    explicit SystemBlockView(std::vector<std::uint8_t> bytes);
    static SystemBlockView Read(const std::vector<Chip>& chips);

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    int chip_count_byte() const { return bytes_[sysblk::kChipCount]; }
    // The chip count clamped to the four descriptors there is room for.
    int chip_count() const;
    bool signature_ok() const;
    std::string signature_text() const;
    Descriptor descriptor(int chip) const;
    // A block list up to its 0xFFFF end mark (or all 32 slots when it has none).
    std::vector<std::uint16_t> BlockList(std::size_t offset) const;
    bool BlockListEnded(std::size_t offset) const;
    std::uint32_t free_counter() const;
    std::vector<std::uint16_t> BadBlocks() const;
    // The chips as the descriptors name them (what the library loads).
    std::vector<Chip> Chips() const;
    // Blocks marked in use in the primary bitmap, over total_blocks.
    int UsedBlocks(int total_blocks) const;
    bool BitmapCopiesAgree(int total_blocks) const;

  private:
    std::vector<std::uint8_t> bytes_;
};

// ---- Allocation table entry ---------------------------------------------------

struct Run {
    std::uint16_t start;
    int count;  // 1..256
};

struct FatEntryView {
    std::uint8_t kind = 0;
    std::uint32_t sectors = 0;
    std::vector<Run> runs;
    bool ended = false;  // the end mark was found where a run's start would be
    int block_count() const;
};

FatEntryView DecodeFatEntry(std::span<const std::uint8_t> entry64);
std::string_view FatKindName(std::uint8_t kind);

// The allocation table as the FAT block list names it: capacity slots of 64 bytes.
std::vector<std::uint8_t> ReadFatTable(const SystemBlockView& system,
                                       const std::vector<Chip>& chips);

// What the media-wide allocation table holds: the slots a new file or directory
// could take, and the first blocks of the chains in use.
struct FatCensus {
    int free_slots = 0;
    std::vector<std::uint16_t> starts;
    bool StartsAt(std::uint16_t block) const;
};
FatCensus TakeFatCensus(const std::vector<Chip>& chips);

// The most bytes one chain can hold: 19 runs of 256 blocks of the largest block.
std::uint64_t MaxChainBytes(const std::vector<Chip>& chips);

// ---- Directory slot -----------------------------------------------------------

struct FdtSlotView {
    std::string name;  // up to the first zero byte, at most 117 bytes
    std::uint8_t first_byte = 0;
    std::uint8_t attribute = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint16_t start_block = 0;
    std::uint32_t size = 0;
};

FdtSlotView DecodeFdtSlot(std::span<const std::uint8_t> slot128);

// "2024-05-06 07:08:10" from the packed date and time, as stored (local time);
// fields outside their ranges are shown as they are.
std::string PackedDateTime(std::uint16_t date, std::uint16_t time);

// Classic 16-bytes-a-line hex dump, offsets from base.
std::string HexDump(std::span<const std::uint8_t> bytes, std::size_t base = 0);

}  // namespace velk::cli
