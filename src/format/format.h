// The low-level format.
#pragma once

namespace velk {

// Which of the blocks the new file system leaves free the format erases. Every: all of
// them, whatever the player held. MayHoldData: only those the old file system's bitmap
// calls used, when its system block passes every check of format/old_file_system.h
// (a block it calls free was erased when it was freed); all of them when it does not.
enum class FreeBlocks { Every, MayHoldData };

// 1 when the new system block has been written and the free blocks erased; 0 when no
// chip answers, the bad-block query fails, chip 0 has no room for the tables, or a flash
// step failed (the format stops at it: before the system block, the old one stays).
int FormatFlash(FreeBlocks erase);

// FormatFlash(FreeBlocks::Every).
int Low_Level_Format_Flash();

}  // namespace velk
