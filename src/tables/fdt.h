// The directory table (FDT): entries on flash, host records, the current directory.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "media/media_state.h"

namespace velk {

// Offsets of an FdtEntry (128 bytes on flash).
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

// Slot k of the raw image.
std::span<std::uint8_t, kFdtEntryBytes> FdtSlot(int k);

// A record's or slot's name, read up to its first zero byte or its 117 bytes.
std::string_view RecordName(const FdtRecord& record);
std::string_view SlotName(int k);

// 1, or -1 when the geometry is not established (or dir names no block of a
// present chip, or the capacity does not fit the tables).
int LoadFDT(int dir);
int StoreFDT(int dir);

// Slots of the table of dir: the directory-entry capacity for the root, one
// block's worth for a subdirectory.
int TableCapacity(int dir);

// Listed records: those before the first record whose name starts with 0.
int ListedCount();

// Makes slot k a blank slot (117 zero bytes, 11 of 0xF6).
void BlankSlot(int k);

}  // namespace velk
