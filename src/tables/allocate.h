// Chain allocation.
#pragma once

namespace velk {

// Slot index of the filled FatEntry, or -1 (and then nothing stays changed).
int AllocateChain(int size, const char* name);

}  // namespace velk
