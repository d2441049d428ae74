// A replacement on the player. The library deletes the old file before it copies the new
// one, so where the player has room for both, the new file is stored first under an
// interim name beside the old one and, once whole, takes the old one's place within the
// same batch: a cancel or a failed copy leaves the old file untouched, and a cut rolls
// back to the last checkpoint, where the old file is whole. Where there is no room for
// both, a checkpoint goes just before the library's replacement, and a copy that is
// cancelled or fails rolls back to it, keeping the old file as a cut at that point would.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/cli_core.h"
#include "core/player.h"

namespace velk::cli {

// The copy of the host file into the current directory under the player name `as`: the
// library's result.
using CopyAs = std::function<int(const std::string& as)>;

class Replacement {
  public:
    // target: the file's path as stored, in the current directory; replacing: an entry of
    // that name is there; need: the bytes the new file takes on the player; free: the
    // player's free bytes as the caller just measured them.
    Replacement(const PlayerPath& target, bool replacing, std::uint64_t need, std::uint32_t free);

    // Stores the file. `ask` is the replace question, asked before an interim copy (No:
    // nothing is copied, and the result is VELK_TRANSFER_DONE); `guard` runs just before
    // the library's own replacement and throws Failure to refuse it. Throws Failure or
    // Lost when the new file cannot take the old one's place.
    int Store(const CopyAs& copy, const std::function<bool()>& ask,
              const std::function<void()>& guard);

    // The copy that replaced old_path was cancelled: says what became of the old file,
    // rolling back first when the library had deleted it. The command ends after it.
    void OnCancel(const Globals& globals, const std::string& old_path) const;

    // The copy that replaced old_path failed: gives what to add to the failure's message,
    // rolling back and beginning the journal again when the library had deleted the old
    // file. Throws Lost when the command cannot go on.
    std::string OnFailure(const std::string& old_path) const;

    // After OnFailure: the library was rolled back, which leaves it at the root.
    bool rolled_back() const { return !aside_; }

  private:
    int StoreAside(const CopyAs& copy, const std::vector<Entry>& entries);
    void TakeThePlace();
    void DropInterim(const std::string& what) const;
    [[noreturn]] void RollBackAndStop(const std::string& why) const;

    std::string name_;
    std::string shown_;
    std::string interim_;
    bool replacing_;
    bool aside_;           // the interim path, until it falls back
    bool placed_ = false;  // the new file took the old one's place
};

}  // namespace velk::cli
