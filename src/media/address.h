// Global block index: a block's position in the bitmap, chip after chip.
#pragma once

namespace velk {

// Chips present, as the space record holds them, never more than the four records.
int ChipsPresent();

// Blocks of the chips below chip (0 for chip 0).
int BlocksBelowChip(int chip);

// Global block index of a BlockAddress, or -1 when the address does not name a block
// of a chip that is present.
int GlobalIndexOf(int address);

// BlockAddress of global block index g, or -1 when g lies past the chips present.
int AddressOfGlobalIndex(int g);

}  // namespace velk
