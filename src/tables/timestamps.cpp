/*
 * Packs broken-down local time into two 16-bit words, and turns such words or loose calendar
 * fields into signed 32-bit seconds since 1970. The overloads without a zone offset ask the
 * platform for it and pass it on. Both routes end in the last LocalFieldsToSeconds, which carries,
 * counts days and checks the range. Nothing here keeps state between calls.
 */
#include "tables/timestamps.h"

#include <array>
#include <cstdint>
#include <limits>

#include "platform/platform.h"

namespace velk {

namespace {

constexpr std::array<int, 12> kDaysInMonth{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::array<int, 12> kDaysBeforeMonth{0,   31,  59,  90,  120, 151,
                                               181, 212, 243, 273, 304, 334};

constexpr int kFirstYear = 70;  // 1970
constexpr int kLastYear = 138;  // 2038
constexpr std::int64_t kSecondsPerDay = 86400;

// No century rule: the accepted range 1970..2038 needs none.
constexpr bool IsLeapYear(std::int64_t year_since_1900) {
    return year_since_1900 % 4 == 0;
}

std::uint16_t Low16(int v) {
    return static_cast<std::uint16_t>(v & 0xFFFF);
}

}  // namespace

std::uint16_t PackFDTTime(const std::tm& t) {
    return Low16(t.tm_hour * 2048 + t.tm_min * 32 + t.tm_sec / 2);
}

std::uint16_t PackFDTDate(const std::tm& t) {
    // A negative sum wraps in Low16: 1 January 1979 gives -512 + 32 + 1 = -479, stored as 0xFE21.
    return Low16((t.tm_year - 80) * 512 + (t.tm_mon + 1) * 32 + t.tm_mday);
}

std::int32_t FDTDateTimeToSeconds(int date, int time) {
    return FDTDateTimeToSeconds(date, time, platform::TimezoneOffsetSeconds());
}

std::int32_t FDTDateTimeToSeconds(int date, int time, long zone_offset) {
    const int year = (date >> 9) & 0x7F;
    const int month = (date >> 5) & 0x0F;
    const int day = date & 0x1F;
    const int hour = (time >> 11) & 0x1F;
    const int minute = (time >> 5) & 0x3F;
    const int two_seconds = time & 0x1F;
    // A packed day of 0 arrives as -1 and counts back to the last day of the month before.
    return LocalFieldsToSeconds(year + 80, month - 1, day - 1, hour, minute, two_seconds * 2,
                                zone_offset);
}

std::int32_t LocalFieldsToSeconds(int year, int month, int day, int hour, int minute, int second) {
    return LocalFieldsToSeconds(year, month, day, hour, minute, second,
                                platform::TimezoneOffsetSeconds());
}

std::int32_t LocalFieldsToSeconds(int year_in, int month_in, int day_in, int hour_in, int minute_in,
                                  int second_in, long zone_offset) {
    if (year_in < kFirstYear || year_in > kLastYear) return -1;

    // Wide fields: carrying must not overflow whatever the caller passes.
    std::int64_t year = year_in, month = month_in, day = day_in;
    std::int64_t hour = hour_in, minute = minute_in, second = second_in;

    minute += second / 60;
    second %= 60;
    hour += minute / 60;
    minute %= 60;
    day += hour / 24;
    hour %= 24;
    year += month / 12;
    month %= 12;
    // The remainder keeps the sign of the dividend, so a month of -1 is still -1 here and would
    // index before the tables.
    if (month < 0) return -1;

    while (day >= kDaysInMonth[static_cast<std::size_t>(month)]) {
        // From 2039 on, with a day that is not negative, the moment is past 2038-01-19
        // whatever the smaller fields say: stop instead of counting out a huge day field.
        if (year > kLastYear) return -1;
        if (IsLeapYear(year) && month == 1) {
            if (day < 29) break;  // day index 28 is 29 February
            day -= 29;
        } else {
            day -= kDaysInMonth[static_cast<std::size_t>(month)];
        }
        ++month;
        year += month / 12;
        month %= 12;
    }

    const std::int64_t y = year - kFirstYear;
    // Counts the leap days up to the end of the year: 1972 gives (2 + 2) / 4 = 1, which the next
    // line takes back in January and February. 1 March 1972 is day 730 + 1 + 59 + 0 = 790.
    std::int64_t leap_days = (y + 2) / 4;
    if (IsLeapYear(year) && month < 2) --leap_days;
    const std::int64_t days =
        y * 365 + leap_days + kDaysBeforeMonth[static_cast<std::size_t>(month)] + day;

    const std::int64_t total =
        days * kSecondsPerDay + hour * 3600 + minute * 60 + second + zone_offset;
    // Zero is refused too, so midnight UTC on 1 January 1970 yields -1.
    if (total <= 0 || total > std::numeric_limits<std::int32_t>::max()) return -1;
    return static_cast<std::int32_t>(total);
}

}  // namespace velk
