// Host time on POSIX: the calendar clock, local broken-down time and the zone's
// standard offset, as the directory timestamps need them.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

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
    // `timezone` is only meaningful after tzset() has read TZ. tzset() opens the zone
    // file again on every call, and every directory load and date conversion asks: the
    // answer is kept for a second, or until TZ itself changes.
    struct Kept {
        bool valid = false;
        std::string tz;
        std::chrono::steady_clock::time_point when;
        long offset = 0;
    };
    static Kept kept;
    const char* tz = std::getenv("TZ");
    const std::string tz_now = tz == nullptr ? std::string(1, '\0') : std::string(tz);
    const auto now = std::chrono::steady_clock::now();
    if (!kept.valid || kept.tz != tz_now || now - kept.when >= std::chrono::seconds(1)) {
        tzset();
        kept = {true, tz_now, now, timezone};
    }
    return kept.offset;
}

}  // namespace velk::platform
