// What the recursive operations share: the directories on the current path, so a
// damaged tree whose entry names an ancestor's block cannot send them round in a
// circle, and a bound on how deep they go.
#pragma once

#include <set>
#include <vector>

namespace velk {

// Deeper than any tree a player holds in practice; keeps hostile media from
// exhausting the stack.
inline constexpr int kMaxWalkDepth = 128;

class WalkPath {
  public:
    // The current directory and its ancestors, found through the ".." entries (the
    // root always among them). Loads their tables; the caller reloads its own.
    static WalkPath FromCurrent();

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

  private:
    std::vector<int> blocks_;
    std::set<int> entered_;
};

// Puts the player's current directory back, and its table in memory, when a walk
// leaves a level however it ends.
class CurrentDirectoryGuard {
  public:
    CurrentDirectoryGuard();
    ~CurrentDirectoryGuard();
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

  private:
    int saved_;
};

}  // namespace velk
