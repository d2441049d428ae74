// Space queries. Both reload the system block from the player first, so any bitmap
// change not yet written back is lost.
#pragma once

namespace velk {

// Free bytes of the media (the free blocks of every chip times its block bytes), or 0
// when the media holds no system block. Leaves each chip's free bytes in the space
// record; a chip past the chip count gets 0.
int check_Flash_fat_space();
// Bytes of all chips, counting every block, or 0 when the media holds no system block.
int Total_Flash_space();

}  // namespace velk
