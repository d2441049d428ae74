// What the player's firmware knows of its NAND chips: the geometry each device code
// stands for. The firmware answers for the chips it has, whatever the host makes of
// the codes, so an unknown device code still gets a usable geometry (the 8 MB one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velk::sim {

inline constexpr int kPageBytes = 512;
inline constexpr int kMaxChips = 4;
inline constexpr int kMaxBlocksPerChip = 8192;  // the largest chip; also what 14 address bits allow

struct ChipGeometry {
    std::uint8_t device_code = 0;
    int blocks = 0;
    int pages_per_block = 0;

    int pages() const { return blocks * pages_per_block; }
    int block_bytes() const { return pages_per_block * kPageBytes; }
    std::size_t bytes() const { return static_cast<std::size_t>(pages()) * kPageBytes; }
};

// The geometry of a device code; codes outside the six known ones get the 0xE6 geometry.
ChipGeometry GeometryOf(std::uint8_t device_code);

// One chip as the player reports it: maker and device code.
struct ChipId {
    std::uint8_t maker = 0xEC;
    std::uint8_t device = 0x73;
};

// BlockAddress fields as the firmware decodes them.
constexpr int AddressChip(std::uint32_t address) {
    return static_cast<int>((address >> 14) & 3);
}
constexpr int AddressBlock(std::uint32_t address) {
    return static_cast<int>(address & 0x3FFF);
}
constexpr std::uint16_t MakeBlockAddress(int chip, int block) {
    return static_cast<std::uint16_t>((chip << 14) | (block & 0x3FFF));
}

// count distinct bad blocks drawn from seed over the given chips, sorted by address.
// Block 0 of every chip is never drawn: makers guarantee it good, and the player
// keeps its file system's root there.
std::vector<std::uint16_t> DrawBadBlocks(std::span<const ChipId> chips, std::uint32_t seed,
                                         int count);

}  // namespace velk::sim
