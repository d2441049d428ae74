/*
 * Reorders the image slots and host records in memory only; StoreFDT must follow, since a LoadFDT
 * before it brings the old order back.
 */
#include "tables/fdt_order.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <vector>

#include "media/media_state.h"
#include "tables/fdt.h"

namespace velk {

void PermuteListedSlots(std::span<const int> order) {
    MediaState& m = Media();
    assert(order.size() <= m.fdt_records.size());
    // Everything is copied out before any write: with order {1, 0}, writing place 0 directly would
    // destroy the slot that place 1 still needs.
    std::vector<std::array<std::uint8_t, kFdtEntryBytes>> slots(order.size());
    std::vector<FdtRecord> records(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto from = static_cast<std::size_t>(order[i]);
        const auto slot = ReadFdtSlot(order[i]);
        std::copy(slot.begin(), slot.end(), slots[i].begin());
        records[i] = m.fdt_records[from];
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto slot = FdtSlot(static_cast<int>(i));
        std::copy(slots[i].begin(), slots[i].end(), slot.begin());
        m.fdt_records[i] = records[i];
    }
}

}  // namespace velk
