// Whether a batch is running: the table stores of the file operations are then held in
// memory (tables/batch.h) and reach the flash at its commit. The flag lives here, at
// the lowest layer that holds a table (the system block), so each layer can ask it.
#pragma once

#include <cstdint>
#include <vector>

#include "device/status.h"

namespace velk {

bool BatchActive();
void SetBatchActive(bool active);

// The system block as the batch holds it: loads read it instead of block 0 once it has
// been read or stored; the stores land in it. CommitHeldSystemBlock writes it (erasing
// the reserved blocks too when a held store asked for it) and forgets it; Ok when
// nothing was stored. DropHeldSystemBlock forgets it unwritten.
Status CommitHeldSystemBlock();
void DropHeldSystemBlock();
// Appends the blocks CommitHeldSystemBlock would erase, in its order.
void AddHeldSystemBlocks(std::vector<std::uint16_t>& blocks);

// Whether the block is free in the bitmap that block 0 holds on the flash (as this
// process last read or wrote it); false when that is not known. Free blocks are kept
// erased, so such a block needs no copy before it is erased. ForgetCommittedBitmap: the
// flash has been changed by other means (a format, a repair, a rollback).
bool CommittedFree(int address);
void ForgetCommittedBitmap();

}  // namespace velk
