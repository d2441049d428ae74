// What a file or directory operation came to.
//
// A flash step that fails stops the operation where it stands (FlashFailed): nothing is
// committed after it, so the tables on flash never describe blocks whose write failed.
// The exports give every outcome its documented number (velk.h), in one place.
#pragma once

#include "device/status.h"

namespace velk {

enum class Outcome {
    Done,         // done; a transfer also when the application quit during it
    Declined,     // the user declined to replace an entry of the same name
    NoChain,      // no chain could be allocated
    Cancelled,    // the user cancelled a transfer
    Skipped,      // a name beginning with '.', which the recursive copies pass over
    NotFound,     // no entry of that name, or the host file is not in its folder
    BadName,      // a name no table can hold, or one the operation refuses ("." and "..")
    NameTaken,    // another entry bears the new name
    HostFailed,   // a host file or folder could not be opened, created or written
    NoSpace,      // the player has less free space than the size to store
    NoBlock,      // no free block for a new directory
    NoFreeSlot,   // the directory's table has no free slot
    NoTable,      // no table to work on: geometry not established, or a damaged tree
    FlashFailed,  // a flash step failed; the operation stopped at it
};

// The outcome of a table or system block step that did not succeed: FlashFailed when
// the player failed it, NoTable when it touched nothing for what the media holds.
constexpr Outcome OutcomeOf(Status failed) {
    return IsFlashFailure(failed) ? Outcome::FlashFailed : Outcome::NoTable;
}

}  // namespace velk
