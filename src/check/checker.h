// The checker's passes over a Scan of the media, one source file each:
//   check_system.cpp: the system area: identity, block lists, bad blocks, bitmap copies;
//   check_tree.cpp:   every directory from the root, every entry with its chain, every
//                     chain with its owner, every block with at most one owner;
//   check_space.cpp:  the bitmap and counter the tree implies, free blocks that are not
//                     erased, and the repair's writes.
// Each pass builds the repaired state beside the findings, so that a repair writes
// exactly what the checks expect and a second check finds nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check/fsck.h"
#include "check/media_scan.h"

namespace velk::check::detail {

enum Owner : int { kFree = -1, kSystemArea = -2, kTableBlock = -3, kBadBlock = -4, kReserved = -5 };

inline std::string Hex(int v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
    return s;
}

inline std::string BlockWhere(int address) {
    return "block " + Hex(address);
}

inline std::string ChildPath(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

class Checker {
  public:
    Checker(bool repair, const Reporter& report, FreeScan free_scan)
        : repair_(repair), free_scan_(free_scan), report_(report) {}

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
    void KeepNameDistinct(int table_index, std::vector<std::uint8_t>& slot_bytes,
                          std::set<std::string>& names);
    bool AdoptEntry(int table_index, int slot, std::vector<std::uint8_t>& slot_bytes,
                    std::set<int>& ancestors);
    int ChainStartingAt(int start_block) const;
    bool DirectoryBlockHoldsTable(int block);
    void FitChainToSize(Chain& chain, std::vector<std::uint8_t>& slot_bytes, bool directory,
                        const std::string& path);
    void CheckOrphans();
    void BuildBitmapAndCounter();
    void CheckFreeBlocksErased();
    Status ApplyRepair();

    bool repair_;
    FreeScan free_scan_;
    const Reporter& report_;
    Scan scan_;
    bool unrepairable_ = false;
    bool damaged_ = false;

    std::vector<int> owner_;               // by global block index
    std::vector<int> chain_of_slot_;       // scan chain index by FAT slot, -1 none
    std::vector<bool> chain_owned_;        // by scan chain index
    std::vector<bool> chain_conflicting_;  // chains sharing blocks with others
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

}  // namespace velk::check::detail
