// The cancel poll after each block of a transfer, as both streamers answer it.
#pragma once

#include "platform/platform.h"

namespace velk {

// Continue goes on with the next block. Cancel stops with result 1 (the caller cleans
// up). Quit stops with the result so far: the transfer counts as finished.
inline bool KeepGoingAfterBlock(void* window, int& result) {
    switch (platform::PollCancel(window)) {
        case platform::CancelPollResult::Cancel:
            result = 1;
            return false;
        case platform::CancelPollResult::Quit:
            return false;
        case platform::CancelPollResult::Continue:
            break;
    }
    return true;
}

}  // namespace velk
