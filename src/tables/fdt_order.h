// Reordering the listed entries of the table in memory: the slots are moved whole, so
// every entry keeps its name, dates, start block and size, and only its place changes.
#pragma once

#include <span>

namespace velk {

// Puts slot order[i] (and its host record) at place i, for every i; order is a
// permutation of 0..order.size()-1, the listed slots. The slots after them stay as they are.
void PermuteListedSlots(std::span<const int> order);

}  // namespace velk
