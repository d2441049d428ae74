// Chip identification, the geometry table and the counts derived from the chips.
#pragma once

#include <array>
#include <cstdint>

#include "media/media_state.h"

namespace velk {

struct GeometryRow {
    std::uint8_t device_code;
    std::int32_t megabytes, blocks, pages_per_block, page_bytes, fdt_blocks, directory_entries;
};
inline constexpr std::array<GeometryRow, 6> kGeometry{{
    {0xE3, 4, 512, 16, 512, 1, 64},
    {0xE6, 8, 1024, 16, 512, 1, 64},
    {0x73, 16, 1024, 32, 512, 1, 128},
    {0x75, 32, 2048, 32, 512, 2, 256},
    {0x76, 64, 4096, 32, 512, 4, 512},
    {0x79, 128, 8192, 32, 512, 8, 1024},
}};

inline constexpr std::uint8_t kMakerSamsung = 0xEC;
inline constexpr std::uint8_t kMakerToshiba = 0x98;

// 1 when the player reported at least one chip, -1 when none (or no answer).
int Read_Flash_Card_Id();

// Reads the whole block at address into dest (the chip's pages per block x 512
// bytes), re-identifying the chips first. Pages that do not arrive read as zeros.
void FlashBlockRead(int address, std::uint8_t* dest);

// Global block index <-> BlockAddress, over the chips present.
int GlobalIndexOf(int address);
int AddressOfGlobalIndex(int g);

}  // namespace velk
