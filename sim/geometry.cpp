/*
 * Looks up chip geometries by device code and draws repeatable random bad-block lists from them.
 * The draw uses the same lookup, fallback included, so its addresses fit the geometry that other
 * callers get.
 */
#include "sim/geometry.h"

#include <algorithm>
#include <array>
#include <random>
#include <set>

namespace velk::sim {

namespace {

constexpr std::array<ChipGeometry, 6> kGeometries{{
    {0xE3, 512, 16},
    {0xE6, 1024, 16},
    {0x73, 1024, 32},
    {0x75, 2048, 32},
    {0x76, 4096, 32},
    {0x79, 8192, 32},
}};

}  // namespace

ChipGeometry GeometryOf(std::uint8_t device_code) {
    for (const ChipGeometry& g : kGeometries) {
        if (g.device_code == device_code) return g;
    }
    // Entry 1 is the 0xE6 row, so reordering the table changes the fallback; the caller's own code
    // is kept in the result.
    ChipGeometry fallback = kGeometries[1];
    fallback.device_code = device_code;
    return fallback;
}

std::vector<std::uint16_t> DrawBadBlocks(std::span<const ChipId> chips, std::uint32_t seed,
                                         int count) {
    long long available = 0;
    for (const ChipId& chip : chips) available += GeometryOf(chip.device).blocks - 1;
    if (chips.empty() || count <= 0) return {};
    // Capped at the blocks that can be drawn, or the loop below would never collect enough
    // distinct ones: one 0x73 chip allows 1023.
    const auto wanted = static_cast<std::size_t>(std::min<long long>(count, available));

    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick_chip(0, chips.size() - 1);
    std::set<std::uint16_t> drawn;
    while (drawn.size() < wanted) {
        const std::size_t chip = pick_chip(random);
        const int blocks = GeometryOf(chips[chip].device).blocks;
        std::uniform_int_distribution<int> pick_block(1, blocks - 1);
        drawn.insert(MakeBlockAddress(static_cast<int>(chip), pick_block(random)));
    }
    return {drawn.begin(), drawn.end()};
}

}  // namespace velk::sim
