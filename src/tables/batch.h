// A batch: several file operations committed to the flash as one. Inside it the
// operations work as they do alone, on the tables as they have left them, but every
// store of a directory table, the allocation table or the system block is held in
// memory; the commit writes each table that was stored once, in the order a single
// operation does (directory tables, the allocation table, then the system block).
// Data blocks are written as the operations go. A deleted chain's blocks are freed in
// the bitmap at once but erased after the commit that frees them (a block taken again
// by a new chain in the same batch is erased just before it is written). With an undo
// journal running, the commit is a checkpoint: once the tables are written the journal
// starts afresh, naming those blocks, so that a cut from then on never rolls the commit
// back, and a cut during the erases is finished by the recovery.
#pragma once

#include <cstdint>

#include "device/status.h"

namespace velk {

// false when a batch is already running.
bool BeginBatch();
// Writes what the batch holds and ends it; the first failure stops the writes and is
// returned (the batch is over then too: the flash holds part of it, for the undo
// journal to roll back). NoTable when no batch runs, or a held table's place is gone.
Status CommitBatch();
// Ends the batch and forgets what it held; false when none was running.
bool AbortBatch();

// ReleaseChain inside a batch: the block is to be erased after the commit.
void DeferErase(int block);
// The file writer, before it writes a block: erases it first when it is one still to
// erase. The erase's failure, else Ok.
Status EraseIfDeferred(int block);

// For the undo journal: true for a block whose erase needs no copy, one free in the
// bitmap on the flash and none of the reserved blocks.
bool ErasedWhenFree(std::uint16_t address);

}  // namespace velk
