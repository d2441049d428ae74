#include "core/replacement.h"

#include <velk/velk.h>

#include <algorithm>

#include "core/interim_name.h"
#include "core/journal.h"

namespace velk::cli {

namespace {

bool Listed(const std::string& name) {
    return FindEntry(ListCurrent(), name) != nullptr;
}

}  // namespace

Replacement::Replacement(const PlayerPath& target, bool replacing, std::uint64_t need,
                         std::uint32_t free)
    : name_(target.leaf()), shown_(target.text()), replacing_(replacing), aside_(false) {
    // Outside a batch the interim entry would reach the player, and a cut could leave it.
    if (!replacing_ || !Batched()) return;
    aside_ = free > 0 && need <= free;
}

int Replacement::Store(const CopyAs& copy, const std::function<bool()>& ask,
                       const std::function<void()>& guard) {
    if (!replacing_) return copy(name_);
    const std::vector<Entry> entries = ListCurrent();
    // Either way the first of them would go and the name stay taken by the other.
    if (std::count_if(entries.begin(), entries.end(),
                      [&](const Entry& e) { return e.name == name_; }) > 1) {
        throw Failure(shown_ +
                      " not replaced: two entries of the directory bear that name (a damaged "
                      "player; velk fsck --repair renames one)");
    }
    if (aside_) {
        if (!ask()) return VELK_TRANSFER_DONE;
        const int result = StoreAside(copy, entries);
        if (aside_) return result;
    }
    guard();
    CheckpointNow();
    return copy(name_);
}

int Replacement::StoreAside(const CopyAs& copy, const std::vector<Entry>& entries) {
    interim_ = InterimName(name_, [&](const std::string& candidate) {
        return FindEntry(entries, candidate) != nullptr;
    });
    const int result = copy(interim_);
    switch (result) {
        case VELK_TRANSFER_DONE: {
            // Done without an entry: no chain beside the old file (no free allocation
            // slot, or free blocks too scattered), which the old file's own may give.
            bool listed = false;
            try {
                listed = Listed(interim_);
            } catch (const Failure& e) {
                RollBackAndStop(e.what());
            }
            if (!listed) break;
            TakeThePlace();
            return result;
        }
        case VELK_TRANSFER_NO_SPACE:
        case VELK_TRANSFER_NO_SLOT:
            break;
        default:
            // Cancelled or failed: the library dropped the entry and released the chain.
            return result;
    }
    aside_ = false;
    return result;
}

// Delete and rename change only the tables the batch holds in memory, so they can fail
// only on a damaged table; the old file is then brought back by the rollback.
void Replacement::TakeThePlace() {
    if (del_file_Flash(name_.c_str()) != VELK_DELETED) {
        if (del_file_Flash(interim_.c_str()) != VELK_DELETED) {
            RollBackAndStop("cannot delete the old " + shown_ + " nor the new copy beside it");
        }
        throw Failure("cannot delete the old " + shown_ +
                      "; the new copy was dropped and the old file is kept (not replaced)");
    }
    if (ReName_Flash(interim_.c_str(), name_.c_str()) != VELK_RENAMED) {
        RollBackAndStop("the new copy of " + shown_ + " cannot take the old one's name");
    }
    placed_ = true;
}

void Replacement::RollBackAndStop(const std::string& why) const {
    if (RollBackToCheckpoint()) {
        throw Lost(why + "; the command was rolled back to its last checkpoint, where the old " +
                   shown_ + " is whole");
    }
    throw Lost(why + "; the next velk command on this player rolls the command back to its " +
               "last checkpoint, where the old " + shown_ + " is whole");
}

// The library drops the entry of a copy that stopped; should one be left all the same, it
// goes now, before any commit could store it.
void Replacement::DropInterim(const std::string& what) const {
    try {
        if (!Listed(interim_) || del_file_Flash(interim_.c_str()) == VELK_DELETED) return;
    } catch (const Lost&) {
        throw;
    } catch (const Failure&) {
    }
    RollBackAndStop(what + " cannot be removed");
}

void Replacement::OnCancel(const Globals& globals, const std::string& old_path) const {
    if (aside_) {
        DropInterim("the cancelled copy of " + shown_);
        PrintNote(globals, "kept the old " + old_path + " (not replaced)");
        return;
    }
    if (RollBackToCheckpoint()) {
        PrintNote(globals, "kept the old " + old_path + " (the replacement was rolled back)");
    } else {
        PrintWarning("the old " + old_path +
                     " is rolled back by the next velk command on this player");
    }
}

std::string Replacement::OnFailure(const std::string& old_path) const {
    if (placed_) return {};
    if (aside_) {
        DropInterim("the failed copy of " + shown_);
        return "; the old " + old_path + " is kept (not replaced)";
    }
    switch (RollBackAndGoOn()) {
        case RollBack::Done:
            return "; the old " + old_path + " is kept (the replacement was rolled back)";
        case RollBack::NoJournal:
            throw Lost("the old " + old_path +
                       " is kept (the replacement was rolled back), but no undo journal can "
                       "begin again; nothing more was changed");
        case RollBack::Unfinished:
        default:
            throw Lost("the old " + old_path +
                       " is rolled back by the next velk command on this player; nothing more "
                       "was changed");
    }
}

}  // namespace velk::cli
