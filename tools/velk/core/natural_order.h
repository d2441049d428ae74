// The order a folder's entries are stored in, which is the order the player plays them.
#pragma once

#include <string_view>

namespace velk::cli {

// Natural order: runs of digits compare as numbers ("2" before "10"), the rest ASCII
// case-insensitively; names equal that way ("01" and "1", "a" and "A") fall back to bytewise
// order, so the order is total and the same on every host.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace velk::cli
