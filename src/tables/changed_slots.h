// A set of slot numbers of a table image, for the work that must redo only the slots
// changed since it last ran: marking, listing and clearing all cost the slots marked,
// never the table's size.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/fat_layout.h"

namespace velk {

class ChangedSlots {
  public:
    // k must be a slot of the images (0 .. kMaxEntries - 1).
    void Mark(int k) {
        const auto at = static_cast<std::size_t>(k);
        if (marked_.test(at)) return;
        marked_.set(at);
        order_.push_back(static_cast<std::uint16_t>(k));
    }
    bool Contains(int k) const { return marked_.test(static_cast<std::size_t>(k)); }
    bool Empty() const { return order_.empty(); }
    // In the order first marked.
    std::span<const std::uint16_t> List() const { return order_; }
    void Clear() {
        for (const std::uint16_t k : order_) marked_.reset(k);
        order_.clear();
    }

  private:
    std::bitset<kMaxEntries> marked_;
    std::vector<std::uint16_t> order_;
};

}  // namespace velk
