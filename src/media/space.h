// Space queries. Both reload the system block from the player first, so any bitmap
// change not yet written back is lost.
#pragma once

#include <cstdint>

#include "device/status.h"

namespace velk {

struct FreeSpace {
    Status status = Status::Ok;
    std::int32_t bytes = 0;  // 0 unless status is Ok
};

// Free bytes of the media (the free blocks of every chip times its block bytes), from
// the system block it loads first (its failure when it cannot be loaded). Leaves each
// chip's free bytes in the space record; a chip past the chip count gets 0.
FreeSpace MeasureFreeSpace();
// The exported query: MeasureFreeSpace's bytes, or 0 when the media holds no system
// block.
int check_Flash_fat_space();
// Bytes of all chips, counting every block, or 0 when the media holds no system block.
int Total_Flash_space();

// The primary bitmap's bit of global block g turned to `used`: a count kept from before
// follows it, as counting again would find.
void NoteBlockMarked(int g, bool used);

}  // namespace velk
