// Packed FAT-style times and dates of directory entries, and calendar seconds.
#pragma once

#include <cstdint>
#include <ctime>

namespace velk {

std::uint16_t PackFDTTime(const std::tm& t);
std::uint16_t PackFDTDate(const std::tm& t);
// Calendar seconds, or -1 when the moment cannot be represented.
std::int32_t FDTDateTimeToSeconds(int date, int time);
std::int32_t LocalFieldsToSeconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace velk
