// The directory slot's layout: 128 bytes on flash, a name of up to 117 bytes, an
// attribute, the packed time and date, the start block and the size. The library, the
// checker and the command line read slots by these offsets.
#pragma once

#include <cstdint>

namespace velk {

inline constexpr int kFdtEntryBytes = 128;
// Bytes of a directory entry's name field.
inline constexpr int kFdtNameBytes = 117;

// Offsets of an FdtEntry.
namespace fdt {
inline constexpr int kName = 0;  // 117 bytes
inline constexpr int kAttribute = 117;
inline constexpr int kTime = 118;
inline constexpr int kDate = 120;
inline constexpr int kStartBlock = 122;
inline constexpr int kSize = 124;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kSlotEnd = 0x00;
inline constexpr std::uint8_t kSlotFree = 0xE5;
inline constexpr std::uint8_t kBlankFill = 0xF6;  // bytes 117..127 of a blank slot
}  // namespace fdt

}  // namespace velk
