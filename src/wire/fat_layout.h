// The allocation table's entry layout: one 64-byte entry per file or directory of the
// whole media, a kind, a sector count and up to 19 runs of consecutive blocks on one
// chip, ended by a run start of 0xFFFF. The library, the checker and the command line
// read entries by these offsets.
#pragma once

#include <cstdint>

namespace velk {

inline constexpr int kMaxEntries = 2048;  // slots of the FDT and FAT images
inline constexpr int kFatEntryBytes = 64;

namespace fat {
inline constexpr int kKind = 0;
inline constexpr int kSectors = 1;  // 24-bit big-endian
inline constexpr int kRuns = 4;     // run k: start at 4+3k (LE16), count at 6+3k
inline constexpr int kRunBytes = 3;
inline constexpr int kMaxRuns = 19;
inline constexpr int kRunCountWrap = 256;  // a stored count of 0
inline constexpr std::uint8_t kKindFree = 0x00;
inline constexpr std::uint8_t kKindFreeToo = 0xE5;
inline constexpr std::uint8_t kKindPcm = 0xE6;
inline constexpr std::uint8_t kKindMp3OrDir = 0xE7;
inline constexpr std::uint8_t kKindOther = 0xEE;
inline constexpr std::uint16_t kEndMark = 0xFFFF;
}  // namespace fat

}  // namespace velk
