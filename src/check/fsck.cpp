// The checker works in three passes over a Scan of the media:
//   1. the system area: identity, block lists, bad blocks, the two bitmap copies;
//   2. the tree: every directory from the root, every entry with its chain, every
//      chain with its owner, every block with at most one owner;
//   3. the consequences: the bitmap and counter the tree implies, and free blocks that
//      are not erased.
// Each pass builds the repaired state beside the findings, so that a repair writes
// exactly what the checks expect and a second check finds nothing.
#include "check/fsck.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "check/media_scan.h"
#include "check/repair_writes.h"
#include "device/byte_order.h"
#include "device/primitives.h"
#include "format/system_image.h"
#include "media/system_block.h"
#include "tables/fat.h"
#include "tables/fdt.h"

namespace velk::check {
namespace {

enum Owner : int { kFree = -1, kSystemArea = -2, kTableBlock = -3, kBadBlock = -4, kReserved = -5 };

std::string Hex(int v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
    return s;
}

std::string BlockWhere(int address) { return "block " + Hex(address); }

std::string ChildPath(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

std::string UpperAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

class Checker {
public:
    Checker(bool repair, const Reporter& report) : repair_(repair), report_(report) {}

    Outcome Run();

private:
    struct KeptChain {
        std::vector<std::uint8_t> entry;  // the 64 bytes as they will be stored
        std::vector<int> blocks;
    };
    struct NewTable {
        int scan_index = 0;
        std::vector<std::uint8_t> bytes;
        bool changed = false;
    };

    void Report(std::string kind, std::string where, std::string what, bool repairable = true);

    bool CheckSystemArea();
    bool PlanSystemBlockRebuild();
    bool RootLooksFormatted();
    bool CheckList(int which, const char* name, int expected);
    void MarkSystemArea();
    void CheckBadBlockTable();
    void CheckBitmapCopies();
    void ClaimChainBlocks();
    void CheckFatPacking();
    void WalkTree();
    void WalkTable(int table_index, std::set<int>& ancestors);
    bool AdoptEntry(int table_index, int slot, std::vector<std::uint8_t>& kept_slot,
                    std::set<int>& ancestors);
    int ChainStartingAt(int start_block) const;
    bool DirectoryBlockHoldsTable(int block) const;
    void FitChainToSize(Chain& chain, std::vector<std::uint8_t>& slot_bytes, bool directory,
                        const std::string& path);
    void CheckOrphans();
    void BuildBitmapAndCounter();
    void CheckFreeBlocksErased();
    void ApplyRepair();

    bool repair_;
    const Reporter& report_;
    Scan scan_;
    bool unrepairable_ = false;
    bool damaged_ = false;

    std::vector<int> owner_;              // by global block index
    std::vector<int> chain_of_slot_;      // scan chain index by FAT slot, -1 none
    std::vector<bool> chain_owned_;       // by scan chain index
    std::vector<bool> chain_conflicting_; // chains sharing blocks with others
    std::vector<KeptChain> kept_chains_;
    std::vector<NewTable> new_tables_;
    std::vector<std::uint8_t> new_bitmap_;
    std::int32_t new_counter_ = 0;
    std::vector<int> blocks_to_erase_;
    bool fat_changed_ = false;
    bool system_changed_ = false;
    bool rebuild_system_ = false;
    std::optional<std::array<std::uint8_t, kBadBlockTableBytes>> player_bad_table_;
    int zero_size_entries_ = 0;  // directories and empty files: a block each, no bytes
};

void Checker::Report(std::string kind, std::string where, std::string what, bool repairable) {
    damaged_ = true;
    if (!repairable) unrepairable_ = true;
    Finding f{std::move(kind), std::move(where), std::move(what), repairable,
              repair_ && repairable};
    if (report_) report_(f);
}

bool Checker::CheckList(int which, const char* name, int expected) {
    const Geometry& g = scan_.geometry;
    const auto& list = scan_.lists[which];
    bool sound = true;
    if (static_cast<int>(list.size()) != expected) {
        Report("block-list", std::string(name) + " block list",
               "holds " + std::to_string(list.size()) + " blocks, the chips need " +
                   std::to_string(expected), false);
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
    // Block 1 belongs to the system block only on chips of 8 KB blocks; elsewhere the
    // directory table starts there.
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
                   ") than the tables serve (2048)", false);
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
            Report("system-block", "system block",
                   problem + (can_rebuild ? "; rebuilt from the chips, the bad blocks and the tables"
                                          : ""),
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
    rebuild_system_ = true;
    system_changed_ = true;
    return true;
}

// An erased directory block means there never was a file system here (or it is gone
// with the tables): nothing to rebuild from.
bool Checker::RootLooksFormatted() {
    const auto& root = scan_.tables[0].bytes;
    return !std::all_of(root.begin(), root.end(), [](std::uint8_t b) { return b == 0xFF; });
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

void Checker::ClaimChainBlocks() {
    const Geometry& g = scan_.geometry;
    chain_of_slot_.assign(scan_.fat.size() / kFatEntryBytes, -1);
    chain_owned_.assign(scan_.chains.size(), false);
    chain_conflicting_.assign(scan_.chains.size(), false);
    for (std::size_t i = 0; i < scan_.chains.size(); ++i) {
        Chain& chain = scan_.chains[i];
        chain_of_slot_[chain.slot] = static_cast<int>(i);
        const std::string where = "FAT slot " + std::to_string(chain.slot);
        for (const int address : chain.blocks) {
            const int gi = g.GlobalOf(address);
            const int prior = owner_[gi];
            if (prior == kFree) {
                owner_[gi] = static_cast<int>(i);
                continue;
            }
            chain_conflicting_[i] = true;
            if (prior >= 0) {
                chain_conflicting_[prior] = true;
                Report("shared-block", BlockWhere(address),
                       "in the chains of FAT slots " +
                           std::to_string(scan_.chains[prior].slot) + " and " +
                           std::to_string(chain.slot), false);
            } else {
                Report("chain-on-reserved", BlockWhere(address),
                       "chain of " + where + " runs over a system, table, bad or reserved block",
                       false);
            }
        }
    }
    // A chain that shares blocks is kept as it stands, runs and all.
    for (std::size_t i = 0; i < scan_.chains.size(); ++i) {
        const Chain& chain = scan_.chains[i];
        if (chain.run_problem.empty()) continue;
        Report("chain-runs", "FAT slot " + std::to_string(chain.slot),
               "chain ends early: " + chain.run_problem, !chain_conflicting_[i]);
    }
}

void Checker::CheckFatPacking() {
    bool gap = false;
    for (std::size_t slot = 0; slot < chain_of_slot_.size(); ++slot) {
        const std::uint8_t kind = scan_.fat[slot * kFatEntryBytes];
        if (kind == fat::kKindFree) {
            gap = true;
        } else if (gap && chain_of_slot_[slot] >= 0) {
            Report("fat-packing", "FAT slot " + std::to_string(slot),
                   "in use after a free slot: lookups stop before it");
            fat_changed_ = true;  // the repair writes the kept chains packed
            return;
        }
    }
}

int Checker::ChainStartingAt(int start_block) const {
    for (std::size_t i = 0; i < scan_.chains.size(); ++i) {
        // A chain without blocks (its first run is the end mark, or leaves the chips)
        // starts nowhere: matching it would give the entry a chain made up later.
        if (scan_.chains[i].blocks.empty()) continue;
        const std::uint8_t* entry = scan_.fat.data() + scan_.chains[i].slot * kFatEntryBytes;
        if ((entry[fat::kRuns] | (entry[fat::kRuns + 1] << 8)) == start_block) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool Checker::DirectoryBlockHoldsTable(int block) const {
    const int gi = scan_.geometry.GlobalOf(block);
    if (block == 0 || gi < 0 || owner_[gi] != kFree) return false;
    std::vector<std::uint8_t> bytes;
    ReadBlock(scan_.geometry, block, bytes);
    return SlotName(bytes, 0) == "." && LoadLe16(bytes, fdt::kStartBlock) == block;
}

void Checker::FitChainToSize(Chain& chain, std::vector<std::uint8_t>& slot_bytes,
                             bool directory, const std::string& path) {
    const Geometry& g = scan_.geometry;
    std::uint32_t size = LoadLe32(slot_bytes, fdt::kSize);
    const std::int64_t need = directory ? 1 : std::max<std::int64_t>(size, 1);
    std::int64_t capacity = 0;
    std::size_t blocks_needed = 0;
    for (const int address : chain.blocks) {
        if (capacity >= need) break;
        capacity += g.block_bytes[ChipOf(address)];
        ++blocks_needed;
    }
    if (capacity < need) {
        Report("size", path,
               "size " + std::to_string(size) + " is more than its chain holds (" +
                   std::to_string(capacity) + "); cut to what the chain holds");
        size = static_cast<std::uint32_t>(capacity);
        StoreLe32(slot_bytes, fdt::kSize, size);
    } else if (blocks_needed < chain.blocks.size()) {
        Report("size", path,
               "chain holds " + std::to_string(chain.blocks.size() - blocks_needed) +
                   " blocks more than its size needs; they are freed");
        chain.blocks.resize(blocks_needed);
    }
    const std::uint32_t sectors =
        directory ? 1u : static_cast<std::uint32_t>((std::max<std::uint32_t>(size, 1) + 511) / 512);
    if (chain.sectors != sectors) {
        Report("sectors", path,
               "chain records " + std::to_string(chain.sectors) + " sectors, the size needs " +
                   std::to_string(sectors));
        chain.sectors = sectors;
    }
}

bool Checker::AdoptEntry(int table_index, int slot, std::vector<std::uint8_t>& slot_bytes,
                         std::set<int>& ancestors) {
    const Table& table = scan_.tables[table_index];
    const std::string name = SlotName(table.bytes, slot);
    const std::string path = ChildPath(table.path, name);
    const bool directory = (slot_bytes[fdt::kAttribute] & fdt::kAttrDirectory) != 0;
    const int start = LoadLe16(slot_bytes, fdt::kStartBlock);

    if (directory && (start == 0 || ancestors.count(start) != 0)) {
        Report("cycle", path, "directory names one of its own ancestors; entry dropped");
        return false;
    }
    int chain_index = ChainStartingAt(start);
    if (chain_index >= 0 && chain_owned_[chain_index]) {
        Report("shared-chain", path, "chain already belongs to another entry; entry dropped");
        return false;
    }
    if (chain_index >= 0 && chain_conflicting_[chain_index]) {
        // Left as it is: which owner the shared blocks belong to cannot be told.
        chain_owned_[chain_index] = true;
        KeptChain kept{std::vector<std::uint8_t>(
                           scan_.fat.begin() + scan_.chains[chain_index].slot * kFatEntryBytes,
                           scan_.fat.begin() + (scan_.chains[chain_index].slot + 1) * kFatEntryBytes),
                       scan_.chains[chain_index].blocks};
        kept_chains_.push_back(std::move(kept));
        return true;
    }
    Chain chain;
    if (chain_index < 0) {
        if (!directory || !DirectoryBlockHoldsTable(start)) {
            Report("missing-chain", path, "no chain starts at " + BlockWhere(start) +
                                              "; entry dropped");
            return false;
        }
        Report("missing-chain", path, "directory had no chain; rebuilt for " + BlockWhere(start));
        chain.kind = fat::kKindMp3OrDir;
        chain.sectors = 1;
        chain.blocks = {start};
        owner_[scan_.geometry.GlobalOf(start)] = static_cast<int>(scan_.chains.size());
        fat_changed_ = true;
    } else {
        chain_owned_[chain_index] = true;
        chain = scan_.chains[chain_index];
    }

    if (directory) {
        if (chain.blocks.size() != 1) {
            Report("size", path, "directory chain holds " + std::to_string(chain.blocks.size()) +
                                     " blocks; the extra ones are freed");
            chain.blocks.resize(1);
        }
        if (chain.kind != fat::kKindMp3OrDir) {
            Report("kind", path, "directory chain has kind " + Hex(chain.kind));
            chain.kind = fat::kKindMp3OrDir;
        }
    } else {
        const std::string upper = UpperAscii(name);
        const bool known = chain.kind == fat::kKindPcm || chain.kind == fat::kKindMp3OrDir ||
                           chain.kind == fat::kKindOther;
        if (!known) {
            Report("kind", path, "chain has unknown kind " + Hex(chain.kind));
            chain.kind = upper.find(".PCM") != std::string::npos   ? fat::kKindPcm
                         : upper.find(".MP3") != std::string::npos ? fat::kKindMp3OrDir
                                                                   : fat::kKindOther;
        }
    }
    FitChainToSize(chain, slot_bytes, directory, path);

    KeptChain kept;
    kept.entry.assign(kFatEntryBytes, 0);
    kept.entry[fat::kKind] = chain.kind;
    StoreBe24(kept.entry, fat::kSectors, chain.sectors);
    int run = 0;
    for (std::size_t i = 0; i < chain.blocks.size(); ++run) {
        std::size_t n = 1;
        while (i + n < chain.blocks.size() && n < fat::kRunCountWrap &&
               chain.blocks[i + n] == chain.blocks[i] + static_cast<int>(n)) {
            ++n;
        }
        const int at = fat::kRuns + fat::kRunBytes * run;
        StoreLe16(kept.entry, static_cast<std::size_t>(at), static_cast<std::uint32_t>(chain.blocks[i]));
        kept.entry[at + 2] = static_cast<std::uint8_t>(n & 0xFF);
        i += n;
    }
    StoreLe16(kept.entry, static_cast<std::size_t>(fat::kRuns + fat::kRunBytes * run), fat::kEndMark);
    kept.blocks = chain.blocks;
    if (directory || LoadLe32(slot_bytes, fdt::kSize) == 0) ++zero_size_entries_;
    if (chain_index >= 0) {
        const std::uint8_t* old = scan_.fat.data() + scan_.chains[chain_index].slot * kFatEntryBytes;
        if (!std::equal(kept.entry.begin(), kept.entry.end(), old)) fat_changed_ = true;
    }
    kept_chains_.push_back(std::move(kept));

    if (directory) {
        Table sub;
        sub.block = start;
        sub.parent_table = table_index;
        sub.path = path;
        ReadBlock(scan_.geometry, start, sub.bytes);
        sub.capacity = static_cast<int>(sub.bytes.size()) / kFdtEntryBytes;
        scan_.tables.push_back(std::move(sub));
        const int child = static_cast<int>(scan_.tables.size()) - 1;
        ancestors.insert(start);
        WalkTable(child, ancestors);
        ancestors.erase(start);
    }
    return true;
}

void Checker::WalkTable(int table_index, std::set<int>& ancestors) {
    const int capacity = scan_.tables[table_index].capacity;
    const bool root = scan_.tables[table_index].block == 0;
    std::vector<std::vector<std::uint8_t>> kept;
    int listed = 0;
    while (listed < capacity && scan_.tables[table_index].bytes[listed * kFdtEntryBytes] != 0) ++listed;

    int first = 0;
    if (!root) {
        const Table& t = scan_.tables[table_index];
        const int parent_block = scan_.tables[t.parent_table].block;
        const bool links_right = listed >= 2 && SlotName(t.bytes, 0) == "." &&
                                 SlotName(t.bytes, 1) == ".." &&
                                 LoadLe16(t.bytes, fdt::kStartBlock) == t.block &&
                                 LoadLe16(t.bytes, kFdtEntryBytes + fdt::kStartBlock) == parent_block;
        if (!links_right) {
            Report("link-entries", t.path, "\".\" and \"..\" entries missing or wrong; rewritten");
        }
        for (int k = 0; k < 2; ++k) {
            std::vector<std::uint8_t> link(kFdtEntryBytes, 0);
            link[0] = '.';
            if (k == 1) link[1] = '.';
            link[fdt::kAttribute] = fdt::kAttrDirectory;
            StoreLe16(link, fdt::kStartBlock, static_cast<std::uint32_t>(k == 0 ? t.block : parent_block));
            kept.push_back(std::move(link));
        }
        // Skip the link entries only where they really are.
        while (first < std::min(listed, 2) && (SlotName(t.bytes, first) == "." ||
                                               SlotName(t.bytes, first) == "..")) {
            ++first;
        }
    }
    for (int slot = first; slot < listed; ++slot) {
        const auto& bytes = scan_.tables[table_index].bytes;
        std::vector<std::uint8_t> slot_bytes(bytes.begin() + slot * kFdtEntryBytes,
                                             bytes.begin() + (slot + 1) * kFdtEntryBytes);
        if (AdoptEntry(table_index, slot, slot_bytes, ancestors)) {
            kept.push_back(std::move(slot_bytes));
        }
    }

    // The repaired table: kept entries packed from slot 0, then blank slots.
    NewTable out;
    out.scan_index = table_index;
    const auto& old = scan_.tables[table_index].bytes;
    out.bytes = old;
    if (static_cast<int>(kept.size()) > capacity) kept.resize(static_cast<std::size_t>(capacity));
    for (std::size_t k = 0; k < kept.size(); ++k) {
        std::copy(kept[k].begin(), kept[k].end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(k * kFdtEntryBytes));
    }
    for (int k = static_cast<int>(kept.size()); k < listed; ++k) {
        auto slot = out.bytes.begin() + static_cast<std::ptrdiff_t>(k) * kFdtEntryBytes;
        std::fill(slot, slot + kFdtNameBytes, 0);
        std::fill(slot + kFdtNameBytes, slot + kFdtEntryBytes, fdt::kBlankFill);
    }
    out.changed = out.bytes != old;
    new_tables_.push_back(std::move(out));
}

void Checker::WalkTree() {
    std::set<int> ancestors{0};
    WalkTable(0, ancestors);
}

void Checker::CheckOrphans() {
    for (std::size_t i = 0; i < scan_.chains.size(); ++i) {
        if (chain_owned_[i]) continue;
        const Chain& chain = scan_.chains[i];
        if (chain_conflicting_[i]) {
            Report("orphan-chain", "FAT slot " + std::to_string(chain.slot),
                   "no entry owns this chain, and it shares blocks", false);
            // Left as it is, like every chain that shares blocks: dropping it would
            // change what the shared blocks look like to the next check.
            const auto entry = scan_.fat.begin() + chain.slot * kFatEntryBytes;
            kept_chains_.push_back(KeptChain{std::vector<std::uint8_t>(entry, entry + kFatEntryBytes),
                                             chain.blocks});
            continue;
        }
        fat_changed_ = true;
        Report("orphan-chain", "FAT slot " + std::to_string(chain.slot),
               "no entry owns this chain of " + std::to_string(chain.blocks.size()) +
                   " blocks; freed and erased");
    }
    // A chain kept in a new position (packing) changes the table too.
    if (kept_chains_.size() != scan_.chains.size()) fat_changed_ = true;
}

void Checker::BuildBitmapAndCounter() {
    const Geometry& g = scan_.geometry;
    const int bytes = g.total_blocks / 8;
    new_bitmap_.assign(static_cast<std::size_t>(bytes), 0);
    auto mark = [&](int gi) {
        if (gi >= 0 && gi < g.total_blocks) new_bitmap_[gi / 8] |= static_cast<std::uint8_t>(1u << (gi % 8));
    };
    for (int gi = 0; gi < g.total_blocks; ++gi) {
        if (owner_[gi] < kFree) mark(gi);
    }
    for (const KeptChain& kept : kept_chains_) {
        for (const int address : kept.blocks) mark(g.GlobalOf(address));
    }
    const auto& image = scan_.system_block;
    if (!std::equal(new_bitmap_.begin(), new_bitmap_.end(), image.begin() + sysblk::kBitmapPrimary)) {
        int wrong = 0;
        for (int gi = 0; gi < g.total_blocks; ++gi) {
            const bool stored = (image[sysblk::kBitmapPrimary + gi / 8] >> (gi % 8)) & 1;
            const bool expected = (new_bitmap_[gi / 8] >> (gi % 8)) & 1;
            if (stored != expected) ++wrong;
        }
        Report("bitmap", "system block",
               std::to_string(wrong) + " blocks marked wrongly in the bitmap; rebuilt");
        system_changed_ = true;
    }
    if (!std::equal(new_bitmap_.begin(), new_bitmap_.end(), image.begin() + sysblk::kBitmapSecond)) {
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
        ReadBlock(g, address, block);
        if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; })) continue;
        blocks_to_erase_.push_back(address);
        ++dirty;
    }
    if (dirty > 0) {
        Report("free-not-erased", "data blocks",
               std::to_string(dirty) + " free blocks hold data; erased so new files stay intact");
    }
}

void Checker::ApplyRepair() {
    const Geometry& g = scan_.geometry;
    for (const int address : blocks_to_erase_) EraseBlock(address);
    for (const NewTable& t : new_tables_) {
        if (!t.changed) continue;
        const Table& table = scan_.tables[t.scan_index];
        if (table.block == 0) {
            WriteSpread(g, scan_.lists[0], t.bytes);
        } else {
            WriteTableBlock(g, table.block, t.bytes);
        }
    }
    if (fat_changed_) {
        std::vector<std::uint8_t> fat(scan_.fat.size(), 0);
        for (std::size_t i = 0; i < kept_chains_.size() && (i + 1) * kFatEntryBytes <= fat.size(); ++i) {
            std::copy(kept_chains_[i].entry.begin(), kept_chains_[i].entry.end(),
                      fat.begin() + static_cast<std::ptrdiff_t>(i * kFatEntryBytes));
        }
        WriteSpread(g, scan_.lists[1], fat);
    }
    if (rebuild_system_) {
        MediaState& m = Media();
        m.working_bitmap.fill(0);
        std::copy(new_bitmap_.begin(), new_bitmap_.end(), m.working_bitmap.begin());
        m.space.free_counter = new_counter_;
        m.total_blocks = g.total_blocks;
        std::array<std::uint8_t, kSystemBlockBytes> image{};
        AssembleSystemImage(image);
        WriteSystemImage(image);
    } else if (system_changed_) {
        auto image = scan_.system_block;
        if (player_bad_table_) {
            std::copy(player_bad_table_->begin(), player_bad_table_->end(),
                      image.begin() + sysblk::kBadBlockTable);
        }
        std::copy(new_bitmap_.begin(), new_bitmap_.end(), image.begin() + sysblk::kBitmapPrimary);
        std::copy(new_bitmap_.begin(), new_bitmap_.end(), image.begin() + sysblk::kBitmapSecond);
        EncodeFreeCounter(image.data(), new_counter_);
        WriteSystemBlock(g, image);
    }
}

Outcome Checker::Run() {
    if (!IdentifyAndReadSystem(scan_)) return Outcome::NoPlayer;
    if (!CheckSystemArea()) return Outcome::Unrepairable;
    if (!rebuild_system_) CheckBitmapCopies();
    ReadAllocationTable(scan_);
    ReadRootTable(scan_);
    ClaimChainBlocks();
    CheckFatPacking();
    WalkTree();
    CheckOrphans();
    BuildBitmapAndCounter();
    CheckFreeBlocksErased();
    if (repair_) ApplyRepair();
    if (unrepairable_) return Outcome::Unrepairable;
    return damaged_ ? Outcome::Damaged : Outcome::Clean;
}

}  // namespace

Outcome CheckMedia(bool repair, const Reporter& report) {
    Checker checker(repair, report);
    const Outcome outcome = checker.Run();
    // Whatever was read or written, the library's own state is reloaded from flash.
    ResetTablesAfterCheck();
    return outcome;
}

}  // namespace velk::check
