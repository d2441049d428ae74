// The system area: identity, block lists, bad blocks, the two bitmap copies.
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

bool Checker::CheckList(int which, const char* name, int expected) {
    const Geometry& g = scan_.geometry;
    const auto& list = scan_.lists[which];
    bool sound = true;
    if (static_cast<int>(list.size()) != expected) {
        Report("block-list", std::string(name) + " block list",
               "holds " + std::to_string(list.size()) + " blocks, the chips need " +
                   std::to_string(expected),
               false);
        sound = false;
    }
    for (const int address : list) {
        if (address < g.first_fdt_block || address >= g.blocks[0]) {
            Report("block-list", std::string(name) + " block list",
                   BlockWhere(address) + " is not a table block of chip 0", false);
            sound = false;
        } else if (owner_[address] != kFree) {
            Report("block-list", std::string(name) + " block list",
                   BlockWhere(address) + " is also a bad or another table block", false);
            sound = false;
        } else {
            owner_[address] = kTableBlock;
        }
    }
    return sound;
}

void Checker::MarkSystemArea() {
    const Geometry& g = scan_.geometry;
    owner_.assign(static_cast<std::size_t>(g.total_blocks), kFree);
    // Below the first directory block lies the system block: block 0, and block 1 where a
    // chip of 8 KB blocks moves the directory to block 2 (elsewhere block 1 is settled
    // once the lists and the bad-block table are known; see CheckSystemArea).
    for (int b = 0; b < g.first_fdt_block && b < g.total_blocks; ++b) owner_[b] = kSystemArea;
    for (const int bad : scan_.bad_blocks) {
        const int gi = g.GlobalOf(bad);
        if (gi >= 0 && owner_[gi] == kFree) owner_[gi] = kBadBlock;
    }
    owner_[g.total_blocks - 2] = kReserved;
    owner_[g.total_blocks - 1] = kReserved;
}

// A block the player reports bad that the table does not list counts as free: the
// next file written into it would be lost. The table is what the player's query
// returns, so the repair takes the reply as it is.
void Checker::CheckBadBlockTable() {
    const Geometry& g = scan_.geometry;
    std::array<std::uint8_t, kBadBlockTableBytes> reply{};
    if (Check_Bad_Block_Flash(reply) <= 0) return;
    std::set<int> reported;
    for (int i = 0; i < kBadBlockTableBytes / 2; ++i) {
        const int address = LoadLe16(reply, static_cast<std::size_t>(2 * i));
        if (address == kListEnd) break;
        const int gi = g.GlobalOf(address);
        if (gi < 0) continue;
        reported.insert(gi);
        if (owner_[gi] != kFree) continue;
        Report("bad-block-table", BlockWhere(address),
               "the player reports this block bad, the table does not list it; added");
        player_bad_table_ = reply;
    }
    if (!player_bad_table_) return;
    // The table becomes the reply: what it listed beyond that is good flash again.
    system_changed_ = true;
    for (int gi = 0; gi < g.total_blocks; ++gi) {
        if (reported.count(gi) != 0 && owner_[gi] == kFree) owner_[gi] = kBadBlock;
        if (reported.count(gi) == 0 && owner_[gi] == kBadBlock) owner_[gi] = kFree;
    }
}

bool Checker::CheckSystemArea() {
    const Geometry& g = scan_.geometry;
    if (g.entry_capacity > kMaxEntries) {
        Report("unsupported", "media",
               "holds more directory entries (" + std::to_string(g.entry_capacity) +
                   ") than the tables serve (" + std::to_string(kMaxEntries) + ")",
               false);
        return false;
    }
    if (!scan_.system_block_sound) {
        bool can_rebuild = PlanSystemBlockRebuild();
        // Decided before anything is reported, so that no finding claims a rebuild
        // that will not be made.
        bool formatted = true;
        if (can_rebuild) {
            ReadRootTable(scan_);
            formatted = RootLooksFormatted();
            if (!formatted) {
                can_rebuild = false;
                rebuild_system_ = false;
                system_changed_ = false;
            }
        }
        for (const auto& problem : scan_.system_problems) {
            Report(
                "system-block", "system block",
                problem +
                    (can_rebuild ? "; rebuilt from the chips, the bad blocks and the tables" : ""),
                can_rebuild);
        }
        if (!formatted) {
            Report("not-formatted", "media",
                   "no file system found where a format puts it; format the player", false);
        }
        if (!can_rebuild) return false;
    }
    MarkSystemArea();
    bool sound = CheckList(0, "FDT", g.fdt_block_count);
    sound = CheckList(1, "FAT", g.fat_block_count) && sound;
    sound = CheckList(2, "third", g.fat_block_count) && sound;
    // Only where a repair will be written: damage that stops the check stops it too.
    if (sound && !rebuild_system_) CheckBadBlockTable();
    // The format marks block 1 in use on every media; where no table starts there and
    // the player does not call it bad, it stays with the system block, unused.
    if (g.total_blocks > 1 && owner_[1] == kFree) owner_[1] = kSystemArea;
    return sound;
}

// A lost system block is rebuilt the way a format of this media would have laid it out:
// the same chips and bad blocks give the same table blocks, so the tables are found where
// the format put them.
bool Checker::PlanSystemBlockRebuild() {
    MediaState& m = Media();
    m.bad_block_table.fill(0);
    if (Check_Bad_Block_Flash(m.bad_block_table) <= 0) return false;
    m.first_fdt_block = scan_.geometry.first_fdt_block;
    if (!PlanFormatLayout()) return false;
    auto to_list = [](const std::array<std::uint16_t, kListSlots>& slots) {
        std::vector<int> list;
        for (const std::uint16_t v : slots) {
            if (v == kListEnd) break;
            list.push_back(v);
        }
        return list;
    };
    scan_.lists[0] = to_list(m.fdt_block_list);
    scan_.lists[1] = to_list(m.fat_block_list);
    scan_.lists[2] = to_list(m.third_block_list);
    scan_.bad_blocks.clear();
    for (int i = 0; i < kBadBlockTableBytes / 2; ++i) {
        const int v = LoadLe16(m.bad_block_table, static_cast<std::size_t>(2 * i));
        if (v == kListEnd) break;
        scan_.bad_blocks.push_back(v);
    }
    // The system block has no other place: on a bad block 0 it cannot be written again.
    if (std::find(scan_.bad_blocks.begin(), scan_.bad_blocks.end(), 0) != scan_.bad_blocks.end()) {
        Report("system-block", BlockWhere(0),
               "the player reports block 0 bad: no system block can be written", false);
        return false;
    }
    rebuild_system_ = true;
    system_changed_ = true;
    return true;
}

// An erased directory block means there never was a file system here (or it is gone
// with the tables): nothing to rebuild from.
bool Checker::RootLooksFormatted() {
    return !IsErased(scan_.tables[0].bytes);
}

void Checker::CheckBitmapCopies() {
    const int bytes = scan_.geometry.total_blocks / 8;
    const auto& image = scan_.system_block;
    if (!std::equal(image.begin() + sysblk::kBitmapPrimary,
                    image.begin() + sysblk::kBitmapPrimary + bytes,
                    image.begin() + sysblk::kBitmapSecond)) {
        Report("bitmap-copies", "system block", "the two bitmap copies differ");
    }
}

}  // namespace velk::check::detail
