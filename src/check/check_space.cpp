// What the tree implies for the bitmap and the counter, free blocks that hold data,
// and the repair's writes.
#include <algorithm>

#include "check/checker.h"
#include "check/repair_writes.h"
#include "device/primitives.h"
#include "format/system_image.h"
#include "media/system_block.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "wire/byte_order.h"

namespace velk::check::detail {

void Checker::BuildBitmapAndCounter() {
    const Geometry& g = scan_.geometry;
    const int bytes = g.total_blocks / 8;
    new_bitmap_.assign(static_cast<std::size_t>(bytes), 0);
    auto mark = [&](int gi) {
        if (gi >= 0 && gi < g.total_blocks)
            new_bitmap_[gi / 8] |= static_cast<std::uint8_t>(1u << (gi % 8));
    };
    for (int gi = 0; gi < g.total_blocks; ++gi) {
        if (owner_[gi] < kFree) mark(gi);
    }
    for (const KeptChain& kept : kept_chains_) {
        for (const int address : kept.blocks) mark(g.GlobalOf(address));
    }
    const auto& image = scan_.system_block;
    if (!std::equal(new_bitmap_.begin(), new_bitmap_.end(),
                    image.begin() + sysblk::kBitmapPrimary)) {
        int wrong = 0;
        std::string first;
        for (int gi = 0; gi < g.total_blocks; ++gi) {
            const bool stored = (image[sysblk::kBitmapPrimary + gi / 8] >> (gi % 8)) & 1;
            const bool expected = (new_bitmap_[gi / 8] >> (gi % 8)) & 1;
            if (stored == expected) continue;
            if (wrong++ == 0) {
                first = BlockWhere(g.AddressOf(gi)) +
                        (expected ? ", in use but marked free" : ", free but marked in use");
            }
        }
        Report("bitmap", "system block",
               std::to_string(wrong) + " blocks marked wrongly in the bitmap (first " + first +
                   "); rebuilt");
        system_changed_ = true;
    }
    if (!std::equal(new_bitmap_.begin(), new_bitmap_.end(),
                    image.begin() + sysblk::kBitmapSecond)) {
        system_changed_ = true;
    }

    std::int64_t free_bytes = 0;
    int overhead_blocks = 0;
    for (int gi = 0; gi < g.total_blocks; ++gi) {
        const bool used = (new_bitmap_[gi / 8] >> (gi % 8)) & 1;
        if (!used) free_bytes += g.block_bytes[ChipOf(g.AddressOf(gi))];
        if (owner_[gi] == kSystemArea || owner_[gi] == kTableBlock || owner_[gi] == kReserved) {
            ++overhead_blocks;
        }
    }
    // Every file write sets the counter to the free bytes it leaves. Between writes it
    // does not follow the blocks of size-0 entries: making a directory or an empty file
    // takes a block and leaves the counter, deleting one gives the block back and adds
    // nothing; and after a format it still counts the table blocks as free. So a counter
    // below the free bytes only undersells the player, while one above the free bytes
    // plus those blocks promises room that is not there.
    const std::int64_t block0 = g.BlockBytes0();
    const std::int32_t stored = DecodeFreeCounter(image.data());
    const std::int64_t low = 0;
    const std::int64_t high =
        free_bytes + std::int64_t{overhead_blocks + zero_size_entries_} * block0;
    new_counter_ = stored;
    if (stored < low || stored > high) {
        Report("free-counter", "system block",
               "free-space counter says " + std::to_string(stored) + " bytes, " +
                   std::to_string(free_bytes) + " are free; set to the free bytes");
        new_counter_ = static_cast<std::int32_t>(free_bytes);
        system_changed_ = true;
    }
}

void Checker::CheckFreeBlocksErased() {
    const Geometry& g = scan_.geometry;
    std::vector<std::uint8_t> block;
    int dirty = 0;
    for (int gi = 0; gi < g.total_blocks; ++gi) {
        if ((new_bitmap_[gi / 8] >> (gi % 8)) & 1) continue;
        const int address = g.AddressOf(gi);
        const Status read = free_scan_ == FreeScan::Ends ? ReadBlockEnds(g, address, block)
                                                         : ReadBlockAtOnce(g, address, block);
        if (!scan_.Note(read)) return;
        if (IsErased(block)) continue;
        blocks_to_erase_.push_back(address);
        ++dirty;
    }
    if (dirty > 0) {
        Report("free-not-erased", "data blocks",
               std::to_string(dirty) + " free blocks hold data; erased so new files stay intact");
    }
}

// Stops at the first write that fails: the tables written before it stand, and nothing
// more is built on a player that does not take its writes.
Status Checker::ApplyRepair() {
    const Geometry& g = scan_.geometry;
    for (const int address : blocks_to_erase_) {
        if (const Status s = EraseBlock(address); s != Status::Ok) return s;
    }
    for (const NewTable& t : new_tables_) {
        if (!t.changed) continue;
        const Table& table = scan_.tables[t.scan_index];
        const Status s = table.block == 0 ? WriteSpread(g, scan_.lists[0], t.bytes)
                                          : WriteTableBlock(g, table.block, t.bytes);
        if (s != Status::Ok) return s;
    }
    if (fat_changed_) {
        std::vector<std::uint8_t> fat(scan_.fat.size(), 0);
        for (std::size_t i = 0; i < kept_chains_.size() && (i + 1) * kFatEntryBytes <= fat.size();
             ++i) {
            std::copy(kept_chains_[i].entry.begin(), kept_chains_[i].entry.end(),
                      fat.begin() + static_cast<std::ptrdiff_t>(i * kFatEntryBytes));
        }
        if (const Status s = WriteSpread(g, scan_.lists[1], fat); s != Status::Ok) return s;
    }
    if (rebuild_system_) {
        MediaState& m = Media();
        m.working_bitmap.fill(0);
        std::copy(new_bitmap_.begin(), new_bitmap_.end(), m.working_bitmap.begin());
        m.space.free_counter = new_counter_;
        m.total_blocks = g.total_blocks;
        std::array<std::uint8_t, kSystemBlockBytes> image{};
        AssembleSystemImage(image);
        return WriteSystemImage(image);
    }
    if (system_changed_) {
        auto image = scan_.system_block;
        if (player_bad_table_) {
            std::copy(player_bad_table_->begin(), player_bad_table_->end(),
                      image.begin() + sysblk::kBadBlockTable);
        }
        std::copy(new_bitmap_.begin(), new_bitmap_.end(), image.begin() + sysblk::kBitmapPrimary);
        std::copy(new_bitmap_.begin(), new_bitmap_.end(), image.begin() + sysblk::kBitmapSecond);
        EncodeFreeCounter(image.data(), new_counter_);
        return WriteSystemBlock(g, image);
    }
    return Status::Ok;
}

}  // namespace velk::check::detail
