// The low-level format.
#pragma once

namespace velk {

// 1 when the new system block has been written and every free block erased; 0 when no
// chip answers, the bad-block query fails, chip 0 has no room for the tables, or a flash
// step failed (the format stops at it: before the system block, the old one stays).
int Low_Level_Format_Flash();

}  // namespace velk
