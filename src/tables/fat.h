// The allocation table (FAT): chain entries, the chain walk, load, store, release.
#pragma once

#include <cstdint>
#include <span>

#include "media/media_state.h"

namespace velk {

namespace fat {
inline constexpr int kKind = 0;
inline constexpr int kSectors = 1;  // 24-bit big-endian
inline constexpr int kRuns = 4;     // run k: start at 4+3k (LE16), count at 6+3k
inline constexpr int kMaxRuns = 19;
inline constexpr std::uint8_t kKindFree = 0x00;
inline constexpr std::uint8_t kKindFreeToo = 0xE5;
inline constexpr std::uint8_t kKindPcm = 0xE6;
inline constexpr std::uint8_t kKindMp3OrDir = 0xE7;
inline constexpr std::uint8_t kKindOther = 0xEE;
inline constexpr std::uint16_t kEndMark = 0xFFFF;
}  // namespace fat

std::span<std::uint8_t, kFatEntryBytes> FatSlot(int i);

// Calls visit(block) for each block of the chain of slot i, in chain order. The walk
// ends at the end mark, after 19 runs, or at a run that leaves its chip or starts
// outside the chips present. visit returns false to stop early.
template <typename Visit>
void WalkChain(int slot, Visit&& visit);

// Number of blocks of a chain, by the same walk.
int ChainBlockCount(int slot);

// First slot (in use) whose run 0 starts at start_block, stopping at the first slot of
// kind 0; -1 when none.
int FindChainSlot(int start_block);

int LoadFat();
int StoreFat();
void ReleaseChain(int record_index);

// True when a run starting at address with count blocks lies inside a present chip.
bool RunInsideChips(int address, int count);

template <typename Visit>
void WalkChain(int slot, Visit&& visit) {
    auto entry = FatSlot(slot);
    for (int k = 0; k < fat::kMaxRuns; ++k) {
        const int at = fat::kRuns + 3 * k;
        const int start = entry[at] | (entry[at + 1] << 8);
        if (start == fat::kEndMark) return;
        const int count = entry[at + 2] == 0 ? 256 : entry[at + 2];
        if (!RunInsideChips(start, count)) return;
        for (int b = 0; b < count; ++b) {
            if (!visit(start + b)) return;
        }
    }
}

}  // namespace velk
