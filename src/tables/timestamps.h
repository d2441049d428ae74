// Packed FAT-style times and dates of directory entries, and calendar seconds.
#pragma once

#include <cstdint>
#include <ctime>

namespace velk {

// Local broken-down time -> packed time (hour:5 minute:6 seconds/2:5), low 16 bits.
std::uint16_t PackFDTTime(const std::tm& t);
// Local broken-down time -> packed date (year-1980:7 month:4 day:5), low 16 bits. A year
// before 1980 wraps, as the player expects; no range check.
std::uint16_t PackFDTDate(const std::tm& t);

// Calendar seconds (UTC) of a packed local date and time, or -1 when the moment cannot be
// represented: a year outside 1970..2038, a month field of 0, or a total outside 1..2^31-1.
// Only the low 16 bits of each argument count.
std::int32_t FDTDateTimeToSeconds(int date, int time);
// The same with the zone offset (seconds west of UTC) given: a table load asks the
// host for it once rather than once per entry.
std::int32_t FDTDateTimeToSeconds(int date, int time, long zone_offset);

// Calendar seconds of local fields (year since 1900, month from 0, day from 0), carrying
// out-of-range fields into the next larger one; -1 as above, and for a month that is still
// negative after carrying (the month tables have no row for it).
std::int32_t LocalFieldsToSeconds(int year, int month, int day, int hour, int minute, int second);
std::int32_t LocalFieldsToSeconds(int year, int month, int day, int hour, int minute, int second,
                                  long zone_offset);

}  // namespace velk
