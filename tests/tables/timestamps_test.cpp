/*
 * Checks the conversions between calendar fields, packed 16-bit date and time words, and seconds
 * since 1970. Packing is compared with words worked out by hand, decoding with known second
 * counts, and the field conversion with limits and carries. Results in seconds depend on the
 * process-wide time zone, so those tests hold a ZonePin while they run.
 */
#include "tables/timestamps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace velk {
namespace {

// Pins the zone for the duration of a test and restores UTC afterwards.
class ZonePin {
  public:
    explicit ZonePin(const char* tz) { Set(tz); }
    ~ZonePin() { Set("UTC0"); }
    // A copy would set the zone back to UTC when it is destroyed, while the first pin is still in
    // use.
    ZonePin(const ZonePin&) = delete;
    ZonePin& operator=(const ZonePin&) = delete;

  private:
    static void Set(const char* tz) {
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ value; setenv alone changes only the environment.
        tzset();
    }
};

// Raw fields, so that out-of-range months and days can be written too.
constexpr int Date(int year, int month, int day) {
    // The year sits above bit 9, the month above bit 5: 2000-02-29 gives 20 * 512 + 2 * 32 + 29 =
    // 10333. Nothing is masked, so a field too large for its bits spills into the next.
    return (year - 1980) * 512 + month * 32 + day;
}
constexpr int Time(int hour, int minute, int second) {
    // Seconds are kept in steps of two: 10:20:31 gives 20480 + 640 + 15 = 21135, which decodes as
    // 10:20:30.
    return hour * 2048 + minute * 32 + second / 2;
}

// Takes calendar numbers and shifts them to what std::tm holds: years from 1900 and months from 0.
std::tm Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct PackCase {
    std::tm local;
    std::uint16_t date, time;
};

// The year field has seven bits, so 1979 (-1) wraps to 127, the same field as 2107, and 1970 (-10)
// wraps to 118.
TEST(PackFDT, PacksFieldsAndWrapsYearsBefore1980) {
    const PackCase cases[] = {
        {Local(2000, 2, 29, 12, 34, 56), 10333, 25692},
        {Local(2001, 7, 4, 10, 20, 31), 10980, 21135},  // odd second: field 15
        {Local(1980, 1, 1, 0, 0, 0), 0x0021, 0},
        {Local(2107, 12, 31, 23, 59, 58), 0xFF9F, 0xBF7D},
        {Local(1979, 12, 31, 0, 0, 0), static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31), 0},
        {Local(1970, 1, 1, 0, 0, 0), static_cast<std::uint16_t>((118 << 9) | (1 << 5) | 1), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.local.tm_year + 1900) + "-" +
                     std::to_string(c.local.tm_mon + 1) + "-" + std::to_string(c.local.tm_mday));
        EXPECT_EQ(PackFDTDate(c.local), c.date);
        EXPECT_EQ(PackFDTTime(c.local), c.time);
    }
}

struct DecodeCase {
    const char* what;
    // Wider than the 16-bit words, so that a case can set bit 16 and show that it is ignored.
    int date, time;
    std::int32_t seconds;
};

// Times have two-second steps, so 03:14:06 on 2038-01-19 is the last one that fits a signed 32-bit
// count; 03:14:08 would be 2147483648. Days, hours and minutes past their range carry over: 31:63
// is one day, 8 hours and 3 minutes.
TEST(FDTDateTimeToSeconds, DecodesAndCarriesInUtc) {
    ZonePin utc("UTC0");
    const DecodeCase cases[] = {
        {"1980-01-01 00:00:00", 0x0021, 0, 315532800},
        {"2000-02-29 12:34:56", 10333, 25692, 951827696},
        {"2001-07-04 10:20:31 keeps the even second", 10980, 21135, 994242030},
        {"2038-01-19 03:14:06", Date(2038, 1, 19), Time(3, 14, 6), 2147483646},
        {"2038-01-19 03:14:08 is past the range", Date(2038, 1, 19), Time(3, 14, 8), -1},
        {"2001-02-29 is 2001-03-01", Date(2001, 2, 29), 0, 983404800},
        {"2000-02-30 is 2000-03-01", Date(2000, 2, 30), 0, 951868800},
        {"day 0 of March 2000 is 2000-02-29", Date(2000, 3, 0), 0, 951782400},
        {"day 31 of April 2001 is 2001-05-01", Date(2001, 4, 31), 0, 988675200},
        {"month 13 of 2001 is 2002-01-01", Date(2001, 13, 1), 0, 1009843200},
        {"month 15 of 2001 is 2002-03-01", Date(2001, 15, 1), 0, 1014940800},
        {"hour 24 is the next day", Date(2000, 1, 1), Time(24, 0, 0), 946771200},
        {"1999-12-31 31:63 is 2000-01-01 08:03", Date(1999, 12, 31), Time(31, 63, 0), 946713780},
        {"2038-12-31 is past the range", Date(2038, 12, 31), 0, -1},
        {"year field 59 (2039)", Date(2039, 1, 1), 0, -1},
        {"year field 127 (2107)", Date(2107, 1, 1), 0, -1},
        {"year field 118 (a local 1970)", (118 << 9) | (1 << 5) | 2, 0, -1},
        {"year field 127 (a local 1979)", (127 << 9) | (6 << 5) | 1, 0, -1},
        {"link entries: date 0, time 0", 0, 0, -1},
        {"month field 0 of a valid year", Date(2000, 0, 15), 0, -1},
        {"only the low 16 bits count", 0x10000 | 0x0021, 0x10000, 315532800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FDTDateTimeToSeconds(c.date, c.time), c.seconds);
    }
}

TEST(FDTDateTimeToSeconds, AddsTheZonesStandardOffset) {
    {
        // POSIX zone strings count hours west of UTC, so -1 lies east, and local midnight comes
        // 3600 seconds before midnight UTC.
        ZonePin east("UTC-1");  // one hour east: offset -3600
        EXPECT_EQ(FDTDateTimeToSeconds(Date(2000, 1, 1), 0), 946681200);
    }
    {
        // Daylight time would add 4 hours in July; the expected value adds 5.
        ZonePin west("EST5EDT");  // no daylight correction, even in July
        EXPECT_EQ(FDTDateTimeToSeconds(Date(2001, 7, 4), Time(10, 20, 30)), 994242030 + 5 * 3600);
    }
}

TEST(LocalFieldsToSeconds, RefusesWhatCannotBeRepresented) {
    ZonePin utc("UTC0");
    EXPECT_EQ(LocalFieldsToSeconds(70, 0, 0, 0, 0, 0), -1) << "the epoch itself totals 0";
    EXPECT_EQ(LocalFieldsToSeconds(70, 0, 0, 0, 0, 1), 1);
    // Carried first, month 12 of 1969 would be January 1970 and give 1.
    EXPECT_EQ(LocalFieldsToSeconds(69, 12, 0, 0, 0, 1), -1) << "year tested before carrying";
    EXPECT_EQ(LocalFieldsToSeconds(139, -12, 0, 0, 0, 0), -1) << "year tested before carrying";
    EXPECT_EQ(LocalFieldsToSeconds(100, -1, 0, 0, 0, 0), -1) << "negative month has no row";
    EXPECT_EQ(LocalFieldsToSeconds(100, 0, 2147483647, 0, 0, 0), -1);
    EXPECT_EQ(LocalFieldsToSeconds(100, 2147483647, 0, 0, 0, 0), -1);
    // The largest int added to the seconds up to 2000 no longer fits 32 bits, and the answer is -1
    // rather than a wrapped number.
    EXPECT_EQ(LocalFieldsToSeconds(100, 0, 0, 0, 0, 2147483647), -1);
}

// Month and day both count from 0 here, so day 30 of month 11 is 31 December, and day 31 is
// already 1 January.
TEST(LocalFieldsToSeconds, CarriesNegativeAndLargeFields) {
    ZonePin utc("UTC0");
    // 2000-01-01 00:00:00 reached from several directions.
    const std::int32_t midnight = 946684800;
    EXPECT_EQ(LocalFieldsToSeconds(100, 0, 0, 0, 0, 0), midnight);
    EXPECT_EQ(LocalFieldsToSeconds(99, 12, 0, 0, 0, 0), midnight);
    EXPECT_EQ(LocalFieldsToSeconds(99, 11, 31, 0, 0, 0), midnight);
    EXPECT_EQ(LocalFieldsToSeconds(99, 11, 30, 24, 0, 0), midnight);
    EXPECT_EQ(LocalFieldsToSeconds(99, 11, 30, 23, 59, 60), midnight);
    EXPECT_EQ(LocalFieldsToSeconds(100, 0, 1, 0, 0, -86400), midnight);
    EXPECT_EQ(LocalFieldsToSeconds(100, 0, 366, 0, 0, 0), 978307200) << "2000 is a leap year";
}

}  // namespace
}  // namespace velk
