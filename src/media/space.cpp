#include "media/space.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "media/address.h"
#include "media/bitmap.h"
#include "media/media_state.h"
#include "media/system_block.h"

namespace velk {
namespace {

// Set bits of a word, by halves summed in place. std::popcount becomes a library call
// where the build may not assume the processor's own count instruction, and every file
// operation counts the whole bitmap.
constexpr int OnesIn(std::uint64_t word) {
    word -= (word >> 1) & 0x5555555555555555ULL;
    word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((word * 0x0101010101010101ULL) >> 56);
}

static_assert(OnesIn(0) == 0 && OnesIn(~0ULL) == 64 && OnesIn(0x8000000000000001ULL) == 2 &&
              OnesIn(0xF0) == 4);

// Clear bits of the primary bitmap copy over global blocks [first, end), as IsBlockUsed
// would find them one by one: the whole bytes between counted eight at a time (every file
// operation measures the space). Blocks past the bitmap count as in use, as IsBlockUsed
// has them.
int FreeBlocksBetween(int first, int end) {
    const std::uint8_t* bits = Media().system_block.data() + sysblk::kBitmapPrimary;
    end = std::min(end, BitmapBlocks());
    int g = std::max(first, 0);
    int free_blocks = 0;
    for (; g < end && g % 8 != 0; ++g) free_blocks += 1 - IsBlockUsed(g);
    for (; g + 64 <= end; g += 64) {
        std::uint64_t word = 0;
        std::memcpy(&word, bits + g / 8, sizeof word);
        free_blocks += 64 - OnesIn(word);
    }
    for (; g + 8 <= end; g += 8) free_blocks += 8 - OnesIn(bits[g / 8]);
    for (; g < end; ++g) free_blocks += 1 - IsBlockUsed(g);
    return free_blocks;
}

int FreeBlocksOfChip(int chip) {
    const int first = BlocksBelowChip(chip);
    return FreeBlocksBetween(first, first + Media().chips[static_cast<std::size_t>(chip)].blocks);
}

// The free blocks of each chip as last counted, and what the count was made of: the same
// bitmap over the same chips gives the same count (inside a batch every operation measures
// the space, most of them over a bitmap nothing has changed since).
struct FreeCount {
    bool known = false;
    std::uint64_t bitmap_version = 0;
    int total_blocks = 0;
    std::array<int, kMaxChips> chip_blocks{};
    std::array<int, kMaxChips> free_blocks{};
};

FreeCount& LastCount() {
    static FreeCount last;
    return last;
}

const std::array<int, kMaxChips>& FreeBlocksByChip() {
    FreeCount& last = LastCount();
    const MediaState& m = Media();
    std::array<int, kMaxChips> chip_blocks{};
    for (int k = 0; k < kMaxChips; ++k)
        chip_blocks[static_cast<std::size_t>(k)] = m.chips[static_cast<std::size_t>(k)].blocks;
    if (!last.known || last.bitmap_version != m.bitmap_version ||
        last.total_blocks != m.total_blocks || last.chip_blocks != chip_blocks) {
        for (int k = 0; k < kMaxChips; ++k)
            last.free_blocks[static_cast<std::size_t>(k)] = FreeBlocksOfChip(k);
        last = FreeCount{true, m.bitmap_version, m.total_blocks, chip_blocks, last.free_blocks};
    }
    return last.free_blocks;
}

}  // namespace

void NoteBlockMarked(int g, bool used) {
    FreeCount& last = LastCount();
    const MediaState& m = Media();
    if (!last.known || last.bitmap_version != m.bitmap_version) return;
    for (int k = 0; k < kMaxChips; ++k) {
        const int first = BlocksBelowChip(k);
        if (g < first || g >= first + m.chips[static_cast<std::size_t>(k)].blocks) continue;
        last.free_blocks[static_cast<std::size_t>(k)] += used ? -1 : 1;
        return;
    }
}

FreeSpace MeasureFreeSpace() {
    if (const Status s = LoadSystemBlock(); s != Status::Ok) return {s, 0};
    MediaState& m = Media();
    const std::array<int, kMaxChips>& free_blocks = FreeBlocksByChip();
    for (int k = 0; k < kMaxChips; ++k) {
        const auto i = static_cast<std::size_t>(k);
        m.space.chip_free_bytes[i] = free_blocks[i] * m.chips[i].block_bytes;
    }
    std::int32_t sum = 0;
    for (int k = 0; k < ChipsPresent(); ++k)
        sum += m.space.chip_free_bytes[static_cast<std::size_t>(k)];
    return {Status::Ok, sum};
}

int check_Flash_fat_space() {
    return MeasureFreeSpace().bytes;
}

int Total_Flash_space() {
    if (LoadSystemBlock() != Status::Ok) return 0;
    const MediaState& m = Media();
    std::int32_t sum = 0;
    for (int k = 0; k < ChipsPresent(); ++k) {
        const ChipInfo& chip = m.chips[static_cast<std::size_t>(k)];
        sum += chip.blocks * chip.block_bytes;
    }
    return sum;
}

}  // namespace velk
