// Checking the player's file system for damage, and repairing it with the least loss.
#pragma once

#include <functional>
#include <string>

namespace velk::check {

struct Finding {
    std::string kind;   // short, stable name of the kind of damage
    std::string where;  // what it concerns: a path, a FAT slot, a block
    std::string what;   // one line for people
    bool repairable = true;
    bool repaired = false;
};

using Reporter = std::function<void(const Finding&)>;

enum class Outcome { Clean = 0, Damaged = 1, Unrepairable = 2, NoPlayer = -1 };

// How free blocks are checked for data: read whole, or by their first and last page
// (the library writes a block from its first page on, so a block it began to write
// shows there).
enum class FreeScan { Whole, Ends };

// Checks the whole media; with repair, writes the repaired tables, bitmap, counter
// and erases free blocks that are not erased. Each finding goes to report.
Outcome CheckMedia(bool repair, const Reporter& report, FreeScan free_scan = FreeScan::Whole);

}  // namespace velk::check
