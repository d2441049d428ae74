// What the recursive operations share: the directories on the current path, so a
// damaged tree whose entry names an ancestor's block cannot send them round in a
// circle, and a bound on how deep they go.
#pragma once

#include <set>
#include <vector>

#include "device/status.h"
#include "velk/velk.h"

namespace velk {

// Deeper than any tree a player holds in practice; keeps hostile media from
// exhausting the stack. The tools refuse to make a deeper tree.
inline constexpr int kMaxWalkDepth = VELK_MAX_DEPTH;

class WalkPath {
  public:
    // The current directory and its ancestors, found through the ".." entries (the
    // root always among them) into path. Loads their tables; the caller reloads its
    // own. A table that cannot be placed ends the climb; one that cannot be read is the
    // failure returned.
    static Status FromCurrent(WalkPath& path);

    // True when entering the directory at start_block would close a circle, go
    // deeper than kMaxWalkDepth, or enter a directory this walk has entered before:
    // on damaged media several entries may name one block, and walking it once per
    // entry grows exponentially with the depth.
    bool Refuses(int start_block) const;

    void Enter(int start_block) {
        blocks_.push_back(start_block);
        entered_.insert(start_block);
    }
    void Leave() { blocks_.pop_back(); }
    // True when a directory below the current one would stand deeper than
    // kMaxWalkDepth (the root is not counted).
    bool AtDepthLimit() const { return static_cast<int>(blocks_.size()) > kMaxWalkDepth; }
    bool Entered(int start_block) const { return entered_.count(start_block) != 0; }

  private:
    std::vector<int> blocks_;
    std::set<int> entered_;
};

// Puts the player's current directory back, and its table in memory, when a walk
// leaves a level however it ends. A walk that goes on working on that table calls
// Restore and checks the reload; otherwise the destructor reloads it, on ways out that
// already carry their outcome.
class CurrentDirectoryGuard {
  public:
    CurrentDirectoryGuard();
    ~CurrentDirectoryGuard();
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

    // The current directory back, and its table loaded: LoadFDT's status.
    Status Restore();

  private:
    int saved_;
    bool restored_ = false;
};

}  // namespace velk
