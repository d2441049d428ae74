// The chips a player may hold: what each device code of the read-id reply stands for,
// the geometry the host gives a code the table lacks, and the makers it names. The
// library, the journal and the command line all read the chips through this table;
// the simulated player keeps a copy of its own, which the tests hold against it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk {

// Every chip's pages hold 512 bytes: the unit of every data transfer.
inline constexpr int kPageBytes = 512;

struct GeometryRow {
    std::uint8_t device_code;
    std::int32_t megabytes, blocks, pages_per_block, page_bytes, fdt_blocks, directory_entries;

    constexpr std::int32_t block_bytes() const { return pages_per_block * page_bytes; }
};

// Indexed by chip type.
inline constexpr std::array<GeometryRow, 6> kGeometry{{
    {0xE3, 4, 512, 16, kPageBytes, 1, 64},
    {0xE6, 8, 1024, 16, kPageBytes, 1, 64},
    {0x73, 16, 1024, 32, kPageBytes, 1, 128},
    {0x75, 32, 2048, 32, kPageBytes, 2, 256},
    {0x76, 64, 4096, 32, kPageBytes, 4, 512},
    {0x79, 128, 8192, 32, kPageBytes, 8, 1024},
}};

// The geometry given to a chip whose type cannot be told from its codes: the 8 MB chip.
inline constexpr int kFallbackChipType = 1;

// No chip has more pages to a block or bigger blocks: what a buffer for one block holds.
inline constexpr int kMaxPagesPerBlock = 32;
inline constexpr int kMaxBlockBytes = kMaxPagesPerBlock * kPageBytes;

inline constexpr std::uint8_t kMakerSamsung = 0xEC;
inline constexpr std::uint8_t kMakerToshiba = 0x98;

// Chip type of a device code, if the table has it.
constexpr std::optional<int> ChipTypeOf(std::uint8_t device_code) {
    for (std::size_t t = 0; t < kGeometry.size(); ++t) {
        if (kGeometry[t].device_code == device_code) return static_cast<int>(t);
    }
    return std::nullopt;
}

// The geometry the host reads a chip with: its code's row, or the fallback's for a
// code the table lacks.
constexpr const GeometryRow& GeometryOrFallback(std::uint8_t device_code) {
    return kGeometry[static_cast<std::size_t>(ChipTypeOf(device_code).value_or(kFallbackChipType))];
}

// The maker's name as a chip record and the system block's descriptor carry it.
constexpr std::string_view MakerName(std::uint8_t maker_code) {
    switch (maker_code) {
        case kMakerSamsung:
            return "SAMSUNG";
        case kMakerToshiba:
            return "Toshiba";
        default:
            return "Not Available";
    }
}

}  // namespace velk
