// A batch: several file operations committed to the flash as one. Inside it the
// operations work as they do alone, on the tables as they have left them, but every
// store of a directory table, the allocation table or the system block is held in
// memory; the commit writes each table that was stored once, in the order a single
// operation does (directory tables, the allocation table, then the system block).
// Chains are still erased and data blocks written as the operations go.
#pragma once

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

}  // namespace velk
