/*
 * Computes where each region of a player's store lies, and writes and checks the header that
 * records it. LayoutFor derives every offset from the chip list alone, so ReadHeader can rebuild
 * the layout from the stored chip ids and compare it with the stored offsets. A chip set should
 * pass CheckChipSet before LayoutFor and WriteHeader use it, as neither reports a bad one. The
 * violation counter lives in the header too, and is updated in place after the header is written.
 */
#include "sim/image_layout.h"

#include <algorithm>
#include <cstring>

#include "wire/byte_order.h"

namespace velk::sim {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic{'v', 'e', 'l', 'k', '-', 's', 'i', 'm'};
constexpr std::size_t kRegionAlign = 64 * 1024;

constexpr std::size_t kAtMagic = 0;
constexpr std::size_t kAtVersion = 8;
constexpr std::size_t kAtChipCount = 12;
constexpr std::size_t kAtIds = 16;
constexpr std::size_t kAtBadCount = 24;
constexpr std::size_t kAtViolations = 28;
constexpr std::size_t kAtEraseCounts = 36;
constexpr std::size_t kAtProgrammed = 40;
constexpr std::size_t kAtData = 44;
constexpr std::size_t kAtTotal = 48;
constexpr std::size_t kAtBadBlocks = 64;

// Rounds up to the next multiple of 64 KiB: 4096 becomes 65536, and 65536 stays as it is.
constexpr std::size_t AlignUp(std::size_t v) {
    return (v + kRegionAlign - 1) / kRegionAlign * kRegionAlign;
}

// Joins two 32-bit halves, low half first; the widening cast must come before the shift, or the
// high half would be lost.
std::uint64_t LoadLe64(ConstBytes b, std::size_t at) {
    return LoadLe32(b, at) | (static_cast<std::uint64_t>(LoadLe32(b, at + 4)) << 32);
}

void StoreLe64(Bytes b, std::size_t at, std::uint64_t v) {
    StoreLe32(b, at, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    StoreLe32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

// Chips beyond kMaxChips are dropped here without an error, to stay inside the fixed arrays.
ImageLayout LayoutFor(std::span<const ChipId> chips) {
    ImageLayout layout;
    layout.chip_count = static_cast<int>(std::min<std::size_t>(chips.size(), kMaxChips));
    std::size_t data_bytes = 0;
    for (int i = 0; i < layout.chip_count; ++i) {
        const auto c = static_cast<std::size_t>(i);
        layout.ids[c] = chips[c];
        layout.geometry[c] = GeometryOf(chips[c].device);
        // Taken before this chip's own blocks and pages are added, so it is the sum over the chips
        // before it.
        layout.first_block[c] = layout.total_blocks;
        layout.first_page[c] = layout.total_pages;
        layout.total_blocks += static_cast<std::uint32_t>(layout.geometry[c].blocks);
        layout.total_pages += static_cast<std::size_t>(layout.geometry[c].pages());
        data_bytes += layout.geometry[c].bytes();
    }
    // For one 0x73 chip (1024 blocks, 32768 pages) the erase counts start at 65536, the programmed
    // bits at 131072 and the data at 196608; 16777216 data bytes bring the total to 16973824.
    layout.erase_counts_at = AlignUp(kHeaderBytes);
    layout.programmed_at = AlignUp(layout.erase_counts_at + std::size_t{4} * layout.total_blocks);
    layout.data_at = AlignUp(layout.programmed_at + (layout.total_pages + 7) / 8);
    layout.total_bytes = layout.data_at + data_bytes;
    return layout;
}

// Sorting has to come first, because std::unique drops only neighbouring duplicates.
std::vector<std::uint16_t> MergeBadBlocks(std::span<const std::uint16_t> bad_blocks) {
    std::vector<std::uint16_t> merged(bad_blocks.begin(), bad_blocks.end());
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    return merged;
}

// The chip count is checked first, then each address, then the number of distinct blocks, so a
// long list full of duplicates can still pass. For example, address 0x4005 is block 5 of chip 1
// and is refused when there is only one chip.
std::string CheckChipSet(std::span<const ChipId> chips, std::span<const std::uint16_t> bad_blocks) {
    if (chips.empty() || chips.size() > kMaxChips) return "a player has 1 to 4 chips";
    for (const std::uint16_t address : bad_blocks) {
        const auto chip = static_cast<std::size_t>(AddressChip(address));
        if (chip >= chips.size() ||
            AddressBlock(address) >= GeometryOf(chips[chip].device).blocks) {
            return "bad block " + std::to_string(address) + " is not a block of this chip set";
        }
    }
    if (MergeBadBlocks(bad_blocks).size() > static_cast<std::size_t>(kMaxBadBlocks)) {
        return "more than " + std::to_string(kMaxBadBlocks) + " bad blocks";
    }
    return "";
}

// The store must hold at least kHeaderBytes, and layout must come from header.chips: the ids are
// written from layout, and only the bad blocks are taken from header.
void WriteHeader(std::span<std::uint8_t> store, const ImageHeader& header,
                 const ImageLayout& layout) {
    const Bytes h = store.first(kHeaderBytes);
    // Clears what an earlier header left, so unused id slots and the space after the bad-block
    // list read as zero.
    std::fill(h.begin(), h.end(), std::uint8_t{0});
    std::copy(kMagic.begin(), kMagic.end(), h.begin() + kAtMagic);
    StoreLe32(h, kAtVersion, kImageVersion);
    StoreLe32(h, kAtChipCount, static_cast<std::uint32_t>(layout.chip_count));
    for (int i = 0; i < layout.chip_count; ++i) {
        const auto c = static_cast<std::size_t>(i);
        h[kAtIds + 2 * c] = layout.ids[c].maker;
        h[kAtIds + 2 * c + 1] = layout.ids[c].device;
    }
    const std::vector<std::uint16_t> bad = MergeBadBlocks(header.bad_blocks);
    StoreLe32(h, kAtBadCount, static_cast<std::uint32_t>(bad.size()));
    for (std::size_t i = 0; i < bad.size(); ++i) StoreLe16(h, kAtBadBlocks + 2 * i, bad[i]);
    StoreLe64(h, kAtViolations, 0);
    StoreLe32(h, kAtEraseCounts, static_cast<std::uint32_t>(layout.erase_counts_at));
    StoreLe32(h, kAtProgrammed, static_cast<std::uint32_t>(layout.programmed_at));
    StoreLe32(h, kAtData, static_cast<std::uint32_t>(layout.data_at));
    StoreLe64(h, kAtTotal, layout.total_bytes);
}

// Checks run from the cheapest to those that need earlier fields: length, magic, version, counts,
// then the layout built from the chips. out is assigned only once all of them pass, so a failed
// read leaves it unchanged.
bool ReadHeader(std::span<const std::uint8_t> store, std::uint64_t image_size, ImageHeader& out,
                std::string& error) {
    if (store.size() < kHeaderBytes || image_size < kHeaderBytes) {
        error = "not a simulated player image (too short)";
        return false;
    }
    const ConstBytes h = store.first(kHeaderBytes);
    if (!std::equal(kMagic.begin(), kMagic.end(), h.begin() + kAtMagic)) {
        error = "not a simulated player image";
        return false;
    }
    if (LoadLe32(h, kAtVersion) != kImageVersion) {
        error = "simulated player image of an unknown version " +
                std::to_string(LoadLe32(h, kAtVersion));
        return false;
    }
    const std::uint32_t chip_count = LoadLe32(h, kAtChipCount);
    const std::uint32_t bad_count = LoadLe32(h, kAtBadCount);
    // Must come before the loops below, which use these counts as bounds: 1024 bad blocks end at
    // byte 64 + 2048 = 2112, well inside the header.
    if (chip_count < 1 || chip_count > kMaxChips || bad_count > kMaxBadBlocks) {
        error = "damaged simulated player image (chip or bad-block count out of range)";
        return false;
    }
    ImageHeader header;
    for (std::size_t c = 0; c < chip_count; ++c)
        header.chips.push_back({h[kAtIds + 2 * c], h[kAtIds + 2 * c + 1]});
    for (std::size_t i = 0; i < bad_count; ++i)
        header.bad_blocks.push_back(LoadLe16(h, kAtBadBlocks + 2 * i));

    const ImageLayout layout = LayoutFor(header.chips);
    const bool offsets_agree = LoadLe32(h, kAtEraseCounts) == layout.erase_counts_at &&
                               LoadLe32(h, kAtProgrammed) == layout.programmed_at &&
                               LoadLe32(h, kAtData) == layout.data_at &&
                               LoadLe64(h, kAtTotal) == layout.total_bytes;
    // Looks for a neighbour that is not strictly greater, so a repeated address (5, 5) fails as
    // well as a descending pair (7, 5).
    const bool bad_sorted =
        std::adjacent_find(header.bad_blocks.begin(), header.bad_blocks.end(),
                           [](auto a, auto b) { return a >= b; }) == header.bad_blocks.end();
    if (!offsets_agree || !bad_sorted || !CheckChipSet(header.chips, header.bad_blocks).empty()) {
        error = "damaged simulated player image (header does not match its chips)";
        return false;
    }
    // Both sizes are checked, since the file's stated size and the bytes actually at hand are
    // passed separately.
    if (image_size < layout.total_bytes || store.size() < layout.total_bytes) {
        error = "damaged simulated player image (shorter than its chips need)";
        return false;
    }
    out = std::move(header);
    return true;
}

// The store must reach at least to the end of the counter, byte 36; no header check is made here.
std::uint64_t LoadViolations(std::span<const std::uint8_t> store) {
    return LoadLe64(store, kAtViolations);
}

// Changes only the counter's eight bytes, leaving the rest of the header as WriteHeader left it.
void StoreViolations(std::span<std::uint8_t> store, std::uint64_t value) {
    StoreLe64(store, kAtViolations, value);
}

}  // namespace velk::sim
