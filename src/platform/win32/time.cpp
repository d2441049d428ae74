// Host time on Windows, from the C runtime: the calendar clock, local broken-down time
// and the zone's standard offset, as the directory timestamps need them.
#include <time.h>

#include <ctime>

#include "platform/platform.h"

namespace velk::platform {

std::int64_t HostClockSeconds() {
    return static_cast<std::int64_t>(_time64(nullptr));
}

bool LocalTime(std::int64_t t, std::tm& out) {
    // The 64-bit form, so that times past 2038 convert on the 32-bit build too.
    const __time64_t when = t;
    const std::tm* local = _localtime64(&when);
    if (local == nullptr) return false;  // before 1970 or past the runtime's range
    out = *local;
    return true;
}

long TimezoneOffsetSeconds() {
    // _timezone is only meaningful after _tzset has read the zone.
    _tzset();
    return _timezone;
}

}  // namespace velk::platform
