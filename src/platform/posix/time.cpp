// Host time on POSIX: the calendar clock, local broken-down time and the zone's
// standard offset, as the directory timestamps need them.
#include <ctime>

#include "platform/platform.h"

namespace velk::platform {

std::int64_t HostClockSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool LocalTime(std::int64_t t, std::tm& out) {
    const auto when = static_cast<std::time_t>(t);
    if (static_cast<std::int64_t>(when) != t) return false;  // does not fit time_t
    return localtime_r(&when, &out) != nullptr;
}

long TimezoneOffsetSeconds() {
    // `timezone` is only meaningful after tzset() has read TZ.
    tzset();
    return timezone;
}

}  // namespace velk::platform
