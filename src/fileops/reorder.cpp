/*
 * Reorders the current directory by loading its table afresh, turning the given names into a list
 * of old slot numbers, permuting the slots in memory by that list and storing the table back.
 */
#include "fileops/reorder.h"

#include <algorithm>
#include <deque>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "fileops/entries.h"
#include "fileops/names.h"
#include "media/media_state.h"
#include "tables/fdt.h"
#include "tables/fdt_order.h"
#include "velk/velk.h"

namespace velk {

namespace {

// The new place of every listed slot, or empty when names is not the listing's names.
std::vector<int> OrderOf(std::span<const std::string_view> names, int listed) {
    const auto& records = Media().fdt_records;
    std::vector<int> order;
    // Slots queue under their name in table order, so records that share a name are handed out
    // first to last and keep their relative order.
    std::map<std::string, std::deque<int>, std::less<>> by_name;
    for (int k = 0; k < listed; ++k) {
        const std::string_view name = RecordName(records[static_cast<std::size_t>(k)]);
        if (IsLinkName(name)) {
            order.push_back(k);
        } else {
            by_name[std::string(name)].push_back(k);
        }
    }
    if (order.size() + names.size() != static_cast<std::size_t>(listed)) return {};
    // Each name takes one slot out of its queue, so with the counts equal no slot is used twice or
    // left out: records ".", "..", "A", "B" with names "B", "A" give 0, 1, 3, 2.
    for (const std::string_view name : names) {
        const auto found = by_name.find(name);
        if (found == by_name.end() || found->second.empty()) return {};
        order.push_back(found->second.front());
        found->second.pop_front();
    }
    return order;
}

}  // namespace

int ReorderCurrentDirectory(std::span<const std::string_view> names) {
    const int dir = Media().current_dir;
    if (LoadFDT(dir) != Status::Ok) return VELK_REORDER_NO_PLAYER;
    const int listed = std::min(ListedCount(), CurrentCapacity());
    const std::vector<int> order = OrderOf(names, listed);
    if (order.size() != static_cast<std::size_t>(listed)) return VELK_REORDER_MISMATCH;
    std::vector<int> same(order.size());
    std::iota(same.begin(), same.end(), 0);
    if (order == same) return VELK_REORDER_DONE;
    PermuteListedSlots(order);
    const Status stored = StoreFDT(dir);
    if (stored == Status::Ok) return VELK_REORDER_DONE;
    return IsFlashFailure(stored) ? VELK_REORDER_FLASH_FAILED : VELK_REORDER_NO_PLAYER;
}

}  // namespace velk
