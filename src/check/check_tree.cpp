// The tree: directories, entries and their chains, chains and their owners.
#include <algorithm>

#include "check/checker.h"
#include "check/repair_writes.h"
#include "device/primitives.h"
#include "format/system_image.h"
#include "media/system_block.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "velk/velk.h"
#include "wire/byte_order.h"
#include "wire/name_kind.h"
#include "wire/stored_name.h"

namespace velk::check::detail {

namespace {

// Matches the directory tree against the allocation chains and plans the repair in memory; nothing
// here writes to the player. ClaimChainBlocks has to run first, because the later steps judge
// chains by the ownership and conflict marks it leaves. The walk then goes depth first from the
// root, pairs each entry with the chain that starts at its block, and collects what stays in
// kept_chains_ and new_tables_. CheckOrphans comes after the walk, when a chain without an owner
// is known to have none. The new bitmap and the repair's writes are later taken from those two
// collections, so a block is freed simply by leaving it out of them.
constexpr int kMaxTreeDepth = VELK_MAX_DEPTH;

// The 64 bytes of an allocation entry for chain: kind, sectors, its blocks as runs of
// consecutive addresses of at most 256 blocks, the end mark. A chain read from a sound
// entry encodes to the same bytes.
std::vector<std::uint8_t> EncodeChainEntry(const Chain& chain) {
    std::vector<std::uint8_t> entry(kFatEntryBytes, 0);
    entry[fat::kKind] = chain.kind;
    StoreBe24(entry, fat::kSectors, chain.sectors);
    int run = 0;
    // Each turn writes one run. Blocks 10, 11, 12, 40 give the runs (10, 3) and (40, 1), then the
    // end mark in the place of a third run.
    for (std::size_t i = 0; i < chain.blocks.size(); ++run) {
        std::size_t n = 1;
        while (i + n < chain.blocks.size() && n < fat::kRunCountWrap &&
               chain.blocks[i + n] == chain.blocks[i] + static_cast<int>(n)) {
            ++n;
        }
        const auto at = static_cast<std::size_t>(fat::kRuns + fat::kRunBytes * run);
        StoreLe16(entry, at, static_cast<std::uint32_t>(chain.blocks[i]));
        // The count has one byte, so a full run of 256 blocks is stored as 0.
        entry[at + 2] = static_cast<std::uint8_t>(n & 0xFF);
        i += n;
    }
    StoreLe16(entry, static_cast<std::size_t>(fat::kRuns + fat::kRunBytes * run), fat::kEndMark);
    return entry;
}

// The kind byte the writer stores for a file of this kind.
std::uint8_t KindByte(NameKind kind) {
    switch (kind) {
        case NameKind::Pcm:
            return fat::kKindPcm;
        case NameKind::Mp3:
            return fat::kKindMp3OrDir;
        case NameKind::Other:
            return fat::kKindOther;
    }
    return fat::kKindOther;
}

}  // namespace

// Gives each block to the first chain that names it, by writing the chain's index into owner_.
// Indexes are 0 and up while the marks for free, system, table, bad and reserved blocks are
// negative, so one array tells all cases apart. MarkSystemArea must have filled owner_ before
// this.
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
            // The block stays with its first owner, but both chains are marked. With three chains
            // on one block, the second and third each meet the first, so all three end up marked.
            // A chain that names a block twice meets its own index and is marked too.
            chain_conflicting_[i] = true;
            if (prior >= 0) {
                chain_conflicting_[prior] = true;
                Report("shared-block", BlockWhere(address),
                       "in the chains of FAT slots " + std::to_string(scan_.chains[prior].slot) +
                           " and " + std::to_string(chain.slot),
                       false);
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
        // Reported in a second pass because a later chain can still mark an earlier one as
        // conflicting, and only a chain without conflicts is written anew by the repair.
        Report("chain-runs", "FAT slot " + std::to_string(chain.slot),
               "chain ends early: " + chain.run_problem, !chain_conflicting_[i]);
    }
}

// Looks for a chain behind a free slot. With slots used, free, used, the third is reported. One
// finding is enough, since the repair rewrites the whole table, so the scan ends there.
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

// Finds a chain by the first block of its first run, which is the only link from an entry to its
// chain: entries hold no slot number. That is why the repair may put chains into other slots.
// Returns an index into scan_.chains, not a slot, or -1; of several chains with the same start the
// first one is returned.
int Checker::ChainStartingAt(int start_block) const {
    for (std::size_t i = 0; i < scan_.chains.size(); ++i) {
        // A chain without blocks (its first run is the end mark, or leaves the chips)
        // starts nowhere: matching it would give the entry a chain made up later.
        if (scan_.chains[i].blocks.empty()) continue;
        const auto entry = static_cast<std::size_t>(scan_.chains[i].slot * kFatEntryBytes);
        if (LoadLe16(scan_.fat, entry + fat::kRuns) == start_block) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Tells whether a block no chain claims is still a directory, by its "." entry naming the block
// itself. The range test comes before owner_ is indexed. A failed read also gives false, so the
// caller has to ask scan_.Failed() before it takes the answer as a verdict.
bool Checker::DirectoryBlockHoldsTable(int block) {
    const int gi = scan_.geometry.GlobalOf(block);
    if (block == 0 || gi < 0 || owner_[gi] != kFree) return false;
    std::vector<std::uint8_t> bytes;
    if (!scan_.Note(ReadBlock(scan_.geometry, block, bytes))) return false;
    return SlotName(bytes, 0) == "." && LoadLe16(bytes, fdt::kStartBlock) == block;
}

// Makes size, block count and sector count agree, changing only the caller's copies. With blocks
// of 16384 bytes, a file of 20000 bytes needs two: a third is dropped, and the sectors become
// (20000 + 511) / 512 = 40. A file of 40000 bytes on two such blocks is cut to 32768 bytes and 64
// sectors.
void Checker::FitChainToSize(Chain& chain, std::vector<std::uint8_t>& slot_bytes, bool directory,
                             const std::string& path) {
    const Geometry& g = scan_.geometry;
    std::uint32_t size = LoadLe32(slot_bytes, fdt::kSize);
    // An empty file keeps one block, as a directory does, so need is never 0 and the loop counts
    // at least one block.
    const std::int64_t need = directory ? 1 : std::max<std::int64_t>(size, 1);
    std::int64_t capacity = 0;
    std::size_t blocks_needed = 0;
    for (const int address : chain.blocks) {
        if (capacity >= need) break;
        // Added up block by block because the chips may differ in block size.
        capacity += g.block_bytes[ChipOf(address)];
        ++blocks_needed;
    }
    if (capacity < need) {
        Report("size", path,
               "size " + std::to_string(size) + " is more than its chain holds (" +
                   std::to_string(capacity) + "); cut to what the chain holds");
        // Fits 32 bits: capacity is below need here, and need came from a 32-bit size.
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

// Settles one entry: false drops it from the repaired table, true keeps it with any change made in
// slot_bytes. After a failed read it also returns true, which means nothing by itself; WalkTable
// checks scan_.Failed() right after and gives up the table. For a directory, the whole subtree is
// walked before this returns.
bool Checker::AdoptEntry(int table_index, int slot, std::vector<std::uint8_t>& slot_bytes,
                         std::set<int>& ancestors) {
    const Table& table = scan_.tables[table_index];
    const std::string name = SlotName(table.bytes, slot);
    const std::string path = ChildPath(table.path, name);
    const bool directory = (slot_bytes[fdt::kAttribute] & fdt::kAttrDirectory) != 0;
    const int start = LoadLe16(slot_bytes, fdt::kStartBlock);

    // The set holds the directory being walked as well as those above it, so an entry that points
    // at its own table is caught too. Tested before the chain, since an ancestor's chain is
    // already owned and the finding would otherwise speak of a shared chain.
    if (directory && (start == 0 || ancestors.count(start) != 0)) {
        Report("cycle", path, "directory names one of its own ancestors; entry dropped");
        return false;
    }
    int chain_index = ChainStartingAt(start);
    // The entry reached first in the walk keeps the chain.
    if (chain_index >= 0 && chain_owned_[chain_index]) {
        Report("shared-chain", path, "chain already belongs to another entry; entry dropped");
        return false;
    }
    if (chain_index >= 0 && chain_conflicting_[chain_index]) {
        // Left as it is: which owner the shared blocks belong to cannot be told.
        chain_owned_[chain_index] = true;
        // The stored bytes are copied rather than encoded anew, so nothing about this chain is
        // altered, not even an odd run list.
        KeptChain kept{
            std::vector<std::uint8_t>(
                scan_.fat.begin() + scan_.chains[chain_index].slot * kFatEntryBytes,
                scan_.fat.begin() + (scan_.chains[chain_index].slot + 1) * kFatEntryBytes),
            scan_.chains[chain_index].blocks};
        kept_chains_.push_back(std::move(kept));
        return true;
    }
    Chain chain;
    if (chain_index < 0) {
        if (!directory || !DirectoryBlockHoldsTable(start)) {
            if (scan_.Failed()) return true;  // nothing is judged from a read that failed
            Report("missing-chain", path,
                   "no chain starts at " + BlockWhere(start) + "; entry dropped");
            return false;
        }
        Report("missing-chain", path, "directory had no chain; rebuilt for " + BlockWhere(start));
        chain.kind = fat::kKindMp3OrDir;
        chain.sectors = 1;
        chain.blocks = {start};
        // This index is one past the real chains, and every rebuilt chain uses it. It only has to
        // differ from kFree: a second entry naming the same block then fails
        // DirectoryBlockHoldsTable and is dropped.
        owner_[scan_.geometry.GlobalOf(start)] = static_cast<int>(scan_.chains.size());
        fat_changed_ = true;
    } else {
        chain_owned_[chain_index] = true;
        chain = scan_.chains[chain_index];
    }

    if (directory) {
        if (chain.blocks.size() != 1) {
            Report("size", path,
                   "directory chain holds " + std::to_string(chain.blocks.size()) +
                       " blocks; the extra ones are freed");
            chain.blocks.resize(1);
        }
        if (chain.kind != fat::kKindMp3OrDir) {
            Report("kind", path, "directory chain has kind " + Hex(chain.kind));
            chain.kind = fat::kKindMp3OrDir;
        }
    } else {
        // A known kind stays even where it does not suit the file's name; the name decides only
        // when the stored kind is none of the three.
        const bool known = chain.kind == fat::kKindPcm || chain.kind == fat::kKindMp3OrDir ||
                           chain.kind == fat::kKindOther;
        if (!known) {
            Report("kind", path, "chain has unknown kind " + Hex(chain.kind));
            chain.kind = KindByte(NameKindOf(name));
        }
    }
    FitChainToSize(chain, slot_bytes, directory, path);

    KeptChain kept;
    kept.entry = EncodeChainEntry(chain);
    kept.blocks = chain.blocks;
    // Read after the size was fitted. Each of these entries raises the highest free counter that
    // BuildBitmapAndCounter accepts by one block of chip 0.
    if (directory || LoadLe32(slot_bytes, fdt::kSize) == 0) ++zero_size_entries_;
    if (chain_index >= 0) {
        const std::uint8_t* old =
            scan_.fat.data() + scan_.chains[chain_index].slot * kFatEntryBytes;
        // Compared with the stored slot, so any change made above to kind, sectors or blocks is
        // noticed here without a flag at each place.
        if (!std::equal(kept.entry.begin(), kept.entry.end(), old)) fat_changed_ = true;
    }
    kept_chains_.push_back(std::move(kept));

    if (directory) {
        Table sub;
        sub.block = start;
        sub.parent_table = table_index;
        sub.path = path;
        if (!scan_.Note(ReadBlock(scan_.geometry, start, sub.bytes))) return true;
        sub.capacity = static_cast<int>(sub.bytes.size()) / kFdtEntryBytes;
        // The push may move the tables in memory, so the reference taken at the top is not used
        // from here on, and the child is passed on by index.
        scan_.tables.push_back(std::move(sub));
        const int child = static_cast<int>(scan_.tables.size()) - 1;
        // The root is among the ancestors, so their count is this directory's depth.
        if (static_cast<int>(ancestors.size()) == kMaxTreeDepth + 1) {
            Report("depth", path,
                   "directory stands deeper than " + std::to_string(kMaxTreeDepth) +
                       " levels, which the tools do not walk; move it up",
                   false);
        }
        ancestors.insert(start);
        WalkTable(child, ancestors);
        // Removes just what was inserted above, since the cycle test made sure start was not in
        // the set before. Siblings then see only their own ancestors.
        ancestors.erase(start);
    }
    return true;
}

// A second file (or directory) of a name in one directory is reached by no lookup (the
// first one is found); it is kept under a name of its own: NAME~1, NAME~2, ... cut to fit
// the slot. A file and a directory may share a name: the library makes them so.
void Checker::KeepNameDistinct(int table_index, std::vector<std::uint8_t>& slot_bytes,
                               std::set<std::string>& names) {
    const std::string name = SlotName(slot_bytes, 0);
    const bool directory = (slot_bytes[fdt::kAttribute] & fdt::kAttrDirectory) != 0;
    const auto key = [directory](const std::string& n) { return (directory ? "d:" : "f:") + n; };
    if (names.insert(key(name)).second) return;
    std::string renamed;
    for (int n = 1;
         renamed.empty() || names.count("d:" + renamed) != 0 || names.count("f:" + renamed) != 0;
         ++n) {
        const std::string suffix = "~" + std::to_string(n);
        // The suffix takes its room from the end of the name: in a field of 20 bytes, a name of 20
        // keeps 18 characters before ~1 and 17 before ~10.
        const std::size_t keep =
            std::min(name.size(), static_cast<std::size_t>(kFdtNameBytes) - suffix.size());
        renamed = name.substr(0, keep) + suffix;
    }
    names.insert(key(renamed));
    Report("duplicate-name", ChildPath(scan_.tables[table_index].path, name),
           "another entry of this directory has the same name; renamed " + renamed);
    // Clears the whole field first, so that no tail of a longer old name stays behind the new one.
    std::fill(slot_bytes.begin(), slot_bytes.begin() + kFdtNameBytes, std::uint8_t{0});
    std::copy(renamed.begin(), renamed.end(), slot_bytes.begin());
    slot_bytes[0] = static_cast<std::uint8_t>(StoredFirstByte(renamed.front()));
}

// Walks one table and plans its repaired form. Tables are named by index because adopting a
// subdirectory adds to scan_.tables. A failed read leaves at once, without a plan for this table
// or for those above it.
void Checker::WalkTable(int table_index, std::set<int>& ancestors) {
    if (scan_.Failed()) return;
    const int capacity = scan_.tables[table_index].capacity;
    const bool root = scan_.tables[table_index].block == 0;
    std::vector<std::vector<std::uint8_t>> kept;
    int listed = 0;
    // A slot whose first byte is 0 ends the listing; whatever stands after it is not looked at.
    while (listed < capacity && scan_.tables[table_index].bytes[listed * kFdtEntryBytes] != 0)
        ++listed;

    int first = 0;
    if (!root) {
        const Table& t = scan_.tables[table_index];
        const int parent_block = scan_.tables[t.parent_table].block;
        const bool links_right =
            listed >= 2 && SlotName(t.bytes, 0) == "." && SlotName(t.bytes, 1) == ".." &&
            LoadLe16(t.bytes, fdt::kStartBlock) == t.block &&
            LoadLe16(t.bytes, kFdtEntryBytes + fdt::kStartBlock) == parent_block;
        if (!links_right) {
            Report("link-entries", t.path, "\".\" and \"..\" entries missing or wrong; rewritten");
        }
        // Built anew even where the links are right; if the bytes come out the same, the
        // comparison at the end finds no change.
        for (int k = 0; k < 2; ++k) {
            std::vector<std::uint8_t> link(kFdtEntryBytes, 0);
            link[0] = '.';
            if (k == 1) link[1] = '.';
            link[fdt::kAttribute] = fdt::kAttrDirectory;
            StoreLe16(link, fdt::kStartBlock,
                      static_cast<std::uint32_t>(k == 0 ? t.block : parent_block));
            kept.push_back(std::move(link));
        }
        // Skip the link entries only where they really are.
        while (first < std::min(listed, 2) &&
               (SlotName(t.bytes, first) == "." || SlotName(t.bytes, first) == "..")) {
            ++first;
        }
    }
    std::set<std::string> names;
    for (int slot = first; slot < listed; ++slot) {
        // Fetched again on each turn, because the entry before may have added tables and moved
        // this one.
        const auto& bytes = scan_.tables[table_index].bytes;
        std::vector<std::uint8_t> slot_bytes(bytes.begin() + slot * kFdtEntryBytes,
                                             bytes.begin() + (slot + 1) * kFdtEntryBytes);
        // Names are compared only for entries that stay, so a dropped entry does not use up its
        // name.
        if (AdoptEntry(table_index, slot, slot_bytes, ancestors)) {
            KeepNameDistinct(table_index, slot_bytes, names);
            kept.push_back(std::move(slot_bytes));
        }
        if (scan_.Failed()) return;
    }

    // The repaired table: kept entries packed from slot 0, then blank slots.
    NewTable out;
    out.scan_index = table_index;
    const auto& old = scan_.tables[table_index].bytes;
    out.bytes = old;
    if (static_cast<int>(kept.size()) > capacity) kept.resize(static_cast<std::size_t>(capacity));
    for (std::size_t k = 0; k < kept.size(); ++k) {
        std::copy(kept[k].begin(), kept[k].end(),
                  out.bytes.begin() + static_cast<std::ptrdiff_t>(k * kFdtEntryBytes));
    }
    // Blank every slot the kept entries no longer fill, and the one after them: where the
    // link entries are written back in front of a listing that ended early, what stood
    // past the old end would otherwise be listed behind them.
    const int blank_end = std::min(capacity, std::max(listed, static_cast<int>(kept.size()) + 1));
    for (int k = static_cast<int>(kept.size()); k < blank_end; ++k) {
        auto slot = out.bytes.begin() + static_cast<std::ptrdiff_t>(k) * kFdtEntryBytes;
        std::fill(slot, slot + kFdtNameBytes, 0);
        std::fill(slot + kFdtNameBytes, slot + kFdtEntryBytes, fdt::kBlankFill);
    }
    out.changed = out.bytes != old;
    // Added after the entries were walked, so a subdirectory's table stands before its parent's,
    // and ApplyRepair writes them in that order.
    new_tables_.push_back(std::move(out));
}

void Checker::WalkTree() {
    // Block 0 stands for the root, whose table must already be at index 0 of scan_.tables.
    std::set<int> ancestors{0};
    WalkTable(0, ancestors);
}

// Judges the chains no entry took. One without conflicts is left out of kept_chains_, so the new
// bitmap shows its blocks as free, and CheckFreeBlocksErased then queues those that hold data for
// erasing.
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
            kept_chains_.push_back(
                KeptChain{std::vector<std::uint8_t>(entry, entry + kFatEntryBytes), chain.blocks});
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

}  // namespace velk::check::detail
