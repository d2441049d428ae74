// The clock the directory timestamps take, the same on every host: the host's own
// calendar clock, unless a test has pinned it.
#include "platform/platform.h"

namespace velk::platform {

namespace {

std::int64_t& PinnedSeconds() {
    static std::int64_t pinned = 0;
    return pinned;
}

}  // namespace

void PinClock(std::int64_t seconds) {
    PinnedSeconds() = seconds;
}

std::int64_t Now() {
    return PinnedSeconds() != 0 ? PinnedSeconds() : HostClockSeconds();
}

}  // namespace velk::platform
