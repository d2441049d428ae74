// Chip identification, the geometry table and the counts derived from the chips.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "device/status.h"
#include "media/address.h"
#include "media/media_state.h"

namespace velk {

struct GeometryRow {
    std::uint8_t device_code;
    std::int32_t megabytes, blocks, pages_per_block, page_bytes, fdt_blocks, directory_entries;
};
// Indexed by chip type.
inline constexpr std::array<GeometryRow, 6> kGeometry{{
    {0xE3, 4, 512, 16, 512, 1, 64},
    {0xE6, 8, 1024, 16, 512, 1, 64},
    {0x73, 16, 1024, 32, 512, 1, 128},
    {0x75, 32, 2048, 32, 512, 2, 256},
    {0x76, 64, 4096, 32, 512, 4, 512},
    {0x79, 128, 8192, 32, 512, 8, 1024},
}};
// The geometry given to a chip whose type cannot be told from its codes.
inline constexpr int kFallbackChipType = 1;

inline constexpr std::uint8_t kMakerSamsung = 0xEC;
inline constexpr std::uint8_t kMakerToshiba = 0x98;

// Chip type of a device code, if the geometry table has it.
std::optional<int> ChipTypeOf(std::uint8_t device_code);

// On the two smallest chips the system block takes blocks 0 and 1, so the directory
// table can start no lower than block 2.
constexpr bool HasTwoBlockSystemBlock(int chip_type) {
    return chip_type == 0 || chip_type == 1;
}

// Copies the row of chip_type into the record and derives its block bytes.
void ApplyGeometry(ChipInfo& chip, int chip_type);

// Sets the FDT block count, FAT block count and FAT bytes from the FDT pages and
// half pages summed over the typed chips, in units of chip 0's blocks.
void SetTableCounts(int fdt_pages, int half_pages);

// 1 when the player reported at least one chip, -1 when none (or no answer). A reply
// naming more than four chips identifies the first four.
int Read_Flash_Card_Id();

// Reads the whole block at address into dest (the chip's pages per block x 512
// bytes, at most 16384), re-identifying the chips first. Pages that do not arrive
// read as zeros; a chip without usable geometry reads nothing. Ok when the player
// answered the identification and delivered every page whole; otherwise the first
// failure: NoChips, TokenRefused or TransferFailed.
Status FlashBlockRead(int address, std::uint8_t* dest);

}  // namespace velk
