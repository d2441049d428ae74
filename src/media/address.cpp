/*
 * Converts between block addresses and media-wide block indexes by counting the blocks of lower
 * chips in the shared media state, so results hold only while those chip records stay unchanged.
 */
#include "media/address.h"

#include <algorithm>

#include "media/media_state.h"

namespace velk {

int ChipsPresent() {
    return std::clamp(Media().space.chip_count, 0, kMaxChips);
}

int BlocksBelowChip(int chip) {
    const MediaState& m = Media();
    int sum = 0;
    for (int c = 0; c < std::min(chip, kMaxChips); ++c) {
        sum += m.chips[static_cast<std::size_t>(c)].blocks;
    }
    return sum;
}

int GlobalIndexOf(int address) {
    const int chip = ChipOf(address);
    const int block = BlockOf(address);
    // Must precede the chips[] lookup: ChipsPresent() is clamped, so a chip that passes indexes a
    // real record.
    if (address < 0 || address > 0xFFFF || chip >= ChipsPresent()) return -1;
    if (block >= Media().chips[static_cast<std::size_t>(chip)].blocks) return -1;
    return block + BlocksBelowChip(chip);
}

int AddressOfGlobalIndex(int g) {
    if (g < 0) return -1;
    const MediaState& m = Media();
    // With chips of 1024 and 512 blocks, g = 1030 leaves rest 6 on chip 1.
    int rest = g;
    for (int c = 0; c < ChipsPresent(); ++c) {
        const int blocks = m.chips[static_cast<std::size_t>(c)].blocks;
        if (rest < blocks) return MakeAddress(c, rest);
        rest -= blocks;
    }
    return -1;
}

}  // namespace velk
