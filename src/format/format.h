// The low-level format.
#pragma once

namespace velk {

// 1 when the new system block has been written, 0 when no chip answers or the
// bad-block query fails.
int Low_Level_Format_Flash();

}  // namespace velk
