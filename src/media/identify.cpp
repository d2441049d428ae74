#include "media/identify.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "device/primitives.h"
#include "wire/system_area.h"

namespace velk {
namespace {

void SetMakerText(ChipInfo& chip, std::string_view text) {
    chip.maker_text.fill('\0');
    std::copy_n(text.begin(), std::min(text.size(), chip.maker_text.size()),
                chip.maker_text.begin());
}

// Fills one record from the chip's two codes; returns its chip type.
int IdentifyChip(ChipInfo& chip, std::uint8_t maker, std::uint8_t device) {
    chip.maker_code = maker;
    chip.device_code = device;
    chip.second_text.fill('\0');
    SetMakerText(chip, MakerName(maker));
    // A chip of another maker with a device code of the table has that code's geometry,
    // as the player itself addresses it and as the system block load types it: taking
    // it for an 8 MB chip would erase two of the host's blocks for every one it names.
    // Only a code the table lacks falls back to the 8 MB geometry, which keeps every
    // count defined.
    const std::optional<int> type = ChipTypeOf(device);
    const int chip_type = type.value_or(kFallbackChipType);
    ApplyGeometry(chip, chip_type);
    // A typed chip of 8 KB blocks, wherever it sits, puts the directory table past the
    // two-block system area those blocks would give.
    const int system_blocks = SystemAreaBlocks(chip.block_bytes);
    if (type && system_blocks > 1) Media().first_fdt_block = system_blocks;
    return chip_type;
}

}  // namespace

void ApplyGeometry(ChipInfo& chip, int chip_type) {
    const GeometryRow& row = kGeometry[static_cast<std::size_t>(chip_type)];
    chip.megabytes = row.megabytes;
    chip.blocks = row.blocks;
    chip.pages_per_block = row.pages_per_block;
    chip.page_bytes = row.page_bytes;
    chip.fdt_blocks = row.fdt_blocks;
    chip.directory_entries = row.directory_entries;
    chip.block_bytes = row.block_bytes();
}

void SetTableCounts(int fdt_pages, int half_pages) {
    MediaState& m = Media();
    const int p = m.chips[0].pages_per_block;
    if (p <= 0) {
        // Chip 0 has no geometry: there is nothing the tables could be counted in.
        m.fdt_block_count = 0;
        m.fat_block_count = 0;
        m.fat_bytes = 0;
        return;
    }
    m.fdt_block_count = (fdt_pages + p - 1) / p;
    m.fat_block_count = (half_pages + p - 1) / p;
    m.fat_bytes = m.fat_block_count * m.chips[0].block_bytes;
}

namespace {

// What an identification leaves in the records, from its reply.
int ApplyIdReply(std::span<const std::uint8_t, kReplyBytes> reply) {
    MediaState& m = Media();
    const int reported = reply[read_id::kChipCount];
    m.space.chip_count = std::min(reported, kMaxChips);
    if (reported == 0) return VELK_NO_CHIPS;

    m.chips.fill(ChipInfo{});
    int fdt_pages = 0;
    int half_pages = 0;
    int total_blocks = 0;
    for (int i = 0; i < m.space.chip_count; ++i) {
        ChipInfo& chip = m.chips[static_cast<std::size_t>(i)];
        IdentifyChip(chip, reply[static_cast<std::size_t>(read_id::MakerAt(i))],
                     reply[static_cast<std::size_t>(read_id::DeviceAt(i))]);
        const int pages = chip.fdt_blocks * chip.pages_per_block;
        fdt_pages += pages;
        half_pages += pages / 2;
        total_blocks += chip.blocks;
    }
    SetTableCounts(fdt_pages, half_pages);
    m.total_blocks = total_blocks;
    return VELK_CHIPS_FOUND;
}

}  // namespace

int Read_Flash_Card_Id() {
    // The reply is judged by its content: a token not taken, or a reply that never came,
    // leaves the cleared buffer reporting no chip.
    std::array<std::uint8_t, kReplyBytes> reply{};
    const bool whole = ReadFlashID(reply) == kReplyBytes;
    const int found = ApplyIdReply(reply);
    LinkMode& mode = Media().link_mode;
    mode.id_held = mode.fast && whole && found == VELK_CHIPS_FOUND;
    if (mode.id_held) mode.id_reply = reply;
    return found;
}

Status IdentifyChips() {
    const LinkMode& mode = Media().link_mode;
    const int found =
        mode.fast && mode.id_held ? ApplyIdReply(mode.id_reply) : Read_Flash_Card_Id();
    return found == VELK_CHIPS_FOUND ? Status::Ok : Status::NoChips;
}

}  // namespace velk
