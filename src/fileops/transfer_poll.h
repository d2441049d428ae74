// The cancel poll after each block of a transfer, as both streamers answer it.
#pragma once

#include "fileops/outcome.h"
#include "platform/platform.h"

namespace velk {

// Continue goes on with the next block. Cancel stops with Cancelled (the caller cleans
// up). Quit stops with the outcome so far: the transfer counts as finished.
inline bool KeepGoingAfterBlock(void* window, Outcome& outcome) {
    switch (platform::PollCancel(window)) {
        case platform::CancelPollResult::Cancel:
            outcome = Outcome::Cancelled;
            return false;
        case platform::CancelPollResult::Quit:
            return false;
        case platform::CancelPollResult::Continue:
            break;
    }
    return true;
}

}  // namespace velk
