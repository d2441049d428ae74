#include "media/space.h"

#include <cstdint>

#include "media/address.h"
#include "media/bitmap.h"
#include "media/media_state.h"
#include "media/system_block.h"

namespace velk {
namespace {

int FreeBlocksOfChip(int chip) {
    const int first = BlocksBelowChip(chip);
    const int end = first + Media().chips[static_cast<std::size_t>(chip)].blocks;
    int free_blocks = 0;
    for (int g = first; g < end; ++g) {
        if (IsBlockUsed(g) == 0) ++free_blocks;
    }
    return free_blocks;
}

}  // namespace

int check_Flash_fat_space() {
    if (Read_Flash_Info() == -1) return 0;
    MediaState& m = Media();
    for (int k = 0; k < kMaxChips; ++k) {
        const auto i = static_cast<std::size_t>(k);
        m.space.chip_free_bytes[i] = FreeBlocksOfChip(k) * m.chips[i].block_bytes;
    }
    std::int32_t sum = 0;
    for (int k = 0; k < ChipsPresent(); ++k) sum += m.space.chip_free_bytes[static_cast<std::size_t>(k)];
    return sum;
}

int Total_Flash_space() {
    if (Read_Flash_Info() == -1) return 0;
    const MediaState& m = Media();
    std::int32_t sum = 0;
    for (int k = 0; k < ChipsPresent(); ++k) {
        const ChipInfo& chip = m.chips[static_cast<std::size_t>(k)];
        sum += chip.blocks * chip.block_bytes;
    }
    return sum;
}

}  // namespace velk
