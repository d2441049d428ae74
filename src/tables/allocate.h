// Chain allocation.
#pragma once

#include "device/status.h"

namespace velk {

struct Allocation {
    Status status = Status::Ok;  // the system block load's; no chain unless Ok
    int slot = -1;               // the filled FatEntry, or -1 for no chain
};

// Takes the first free FAT slot and fills it with a chain for size bytes (0 and less
// count as 1): kind 0xE6 when name contains ".PCM" or ".pcm", else 0xE7; the size in
// 512-byte sectors; runs of the lowest free blocks, each marked in the bitmap. Reloads
// the system block first and writes nothing to flash. The caller has just run the
// space query, whose per-chip free bytes decide how many blocks each chip gives.
//
// The slot index of the filled FatEntry, or -1: the system block could not be loaded
// (its failure in status), no free slot, no free block, a chain that would need a 20th
// run, or a size the free space cannot hold. A failure undoes itself: the slot it took
// is cleared and every block it marked is free again.
Allocation AllocateChain(int size, const char* name);

}  // namespace velk
