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

// Checks the whole media; with repair, writes the repaired tables, bitmap, counter
// and erases free blocks that are not erased. Each finding goes to report.
Outcome CheckMedia(bool repair, const Reporter& report);

}  // namespace velk::check
