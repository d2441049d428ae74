// Looking up, adding and removing entries of the directory table in memory (the
// current directory's, as the last LoadFDT left it) and slots of the FAT image.
#pragma once

#include <cstdint>
#include <string_view>

#include "velk/velk.h"

namespace velk {

// Slots of the current directory's table, never more than the 2048-slot images.
int CurrentCapacity();

// Index of the first listed record whose whole name is name; -1 when none.
int FindListed(std::string_view name);

// A slot that can take a new entry: the first whose name starts with 0 or 0xE5.
// When stop_at_name is given, a record of that name ends the scan too (and is
// returned). -1 when the scan reaches the capacity without stopping.
int FindSlotForNew(std::string_view stop_at_name = {}, bool directories_only = false);

bool IsFreeSlot(int k);
bool IsDirectory(const FdtRecord& record);

// Removes record and raw slot i: later ones move down, the table's last slot
// becomes a blank slot and the record after the last listed one is zero.
void RemoveTableSlot(int i);

// Index of the slot a deletion closes: the first slot of kind 0, or whose run 0
// starts at start_block; FatTableSlots() when none.
int FatSlotToClose(int start_block);
// FAT slots after j move down by one; the last slot becomes zero.
void CloseFatGap(int j);

// The chain's kind.
std::uint8_t ChainKind(int slot);

// Length of a transfer of size bytes in 512-byte units, as the range notice gives it.
std::uint32_t TransferUnits(std::int32_t size);

// Packed time and date of calendar time t in local time; 1980-01-01 00:00 (date
// 0x0021, time 0) when the host cannot convert it.
void PackLocalTime(std::int64_t t, std::uint16_t& time, std::uint16_t& date);

// Calendar seconds of t as a record carries them (-1 when out of its range).
std::int32_t RecordSeconds(std::int64_t t);

}  // namespace velk
