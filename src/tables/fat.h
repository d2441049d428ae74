// The allocation table (FAT): chain entries, the chain walk, load, store, release.
//
// One 64-byte FatEntry per file or directory of the whole media, packed from slot 0.
// A chain is up to 19 runs of consecutive blocks on one chip, ended by a run start of
// 0xFFFF.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>
#include <vector>

#include "device/status.h"
#include "media/media_state.h"
#include "wire/byte_order.h"
#include "wire/fat_layout.h"

namespace velk {

// Slot i (0..2047) of the FAT image, to write: the slot is logged as changed, so that
// the next load inside a batch restores it. ReadFatSlot only reads.
std::span<std::uint8_t, kFatEntryBytes> FatSlot(int i);
inline std::span<const std::uint8_t, kFatEntryBytes> ReadFatSlot(int i) {
    assert(i >= 0 && i < kMaxEntries);
    return std::span<const std::uint8_t, kFatEntryBytes>(
        Media().fat_image.data() + static_cast<std::size_t>(i) * kFatEntryBytes, kFatEntryBytes);
}

// Whatever writes the FAT image other than through FatSlot calls it: the next load
// inside a batch copies the whole held image back.
void FatImageRewritten();

// Slots the FAT image serves: the directory-entry capacity, never more than 2048.
int FatTableSlots();

// Start of run 0 of slot i: the chain's first block, which its directory entry names.
int RunZeroStart(int slot);

// Calls visit(block) for each block of the chain of slot i, in chain order. The walk
// ends at the end mark, after 19 runs, or at a run that leaves its chip or starts
// outside the chips present. visit returns false to stop early.
template <typename Visit>
void WalkChain(int slot, Visit&& visit);

// Number of blocks of a chain, by the same walk.
int ChainBlockCount(int slot);

// First slot in use whose run 0 starts at start_block, stopping at the first slot of
// kind 0 (the end of the packed slots); -1 when none.
int FindChainSlot(int start_block);

// Reads the FAT blocks of the FAT block list into the image; slots past what they
// hold read as free. NoTable, with the image all free, when the geometry is not
// established or the list names a block that is no table block of chip 0's size; a
// block that could not be read gives its failure, with the image all free too.
// Never loads past the 2048-slot image.
Status LoadFat();

// Writes the image back to the FAT blocks: each erased, then written, with a 1 ms
// pause after each. NoTable, with nothing written, for the reasons of LoadFat;
// otherwise the first failed step, after which nothing more is sent.
Status StoreFat();

// Inside a batch (media/batch.h) LoadFat gives the image the last load or store of the
// batch left, and StoreFat keeps the image for the commit instead of writing it.
// CommitHeldFat writes what the batch stored (Ok when nothing) and forgets it;
// DropHeldFat forgets it unwritten.
Status CommitHeldFat();
void DropHeldFat();
// Appends the blocks CommitHeldFat would erase, in its order.
void AddHeldFatBlocks(std::vector<std::uint16_t>& blocks);

// Erases and frees, in chain order, every block of the chain that record record_index
// of the current directory starts, pauses 1 ms and clears its slot. Nothing happens
// (Ok) when no slot in use starts at that block. Blocks of the system area, the table
// lists and the bad-block table are never erased or freed, whatever a damaged
// chain claims. A failed erase stops the release there and is returned: that block and
// the rest of the chain stay in use and the slot stays filled. Inside a batch the blocks
// are freed unerased and erased after its commit (tables/batch.h).
Status ReleaseChain(int record_index);

// True when a run starting at address with count blocks lies inside a present chip.
bool RunInsideChips(int address, int count);

template <typename Visit>
void WalkChain(int slot, Visit&& visit) {
    const auto entry = ReadFatSlot(slot);
    for (int k = 0; k < fat::kMaxRuns; ++k) {
        const int at = fat::kRuns + fat::kRunBytes * k;
        const int start = LoadLe16(entry, at);
        if (start == fat::kEndMark) return;
        const int count = entry[at + 2] == 0 ? fat::kRunCountWrap : entry[at + 2];
        if (!RunInsideChips(start, count)) return;
        for (int b = 0; b < count; ++b) {
            if (!visit(start + b)) return;
        }
    }
}

}  // namespace velk
