#include "core/replacement.h"

#include "core/journal.h"
#include "core/player.h"

namespace velk::cli {

void BeforeReplacing(bool replacing) {
    if (replacing) CheckpointNow();
}

void ReplacementCancelled(const Globals& globals, const std::string& old_path) {
    if (RollBackToCheckpoint()) {
        PrintNote(globals, "kept the old " + old_path + " (the replacement was rolled back)");
    } else {
        PrintWarning("the old " + old_path +
                     " is rolled back by the next velk command on this player");
    }
}

std::string ReplacementFailed(const std::string& old_path) {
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
