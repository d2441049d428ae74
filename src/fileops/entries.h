// Looking up, adding and removing entries of the directory table in memory (the
// current directory's, as the last LoadFDT left it) and slots of the FAT image.
#pragma once

#include <cstdint>
#include <string_view>

#include "device/status.h"
#include "fileops/outcome.h"
#include "velk/velk.h"

namespace velk {

// The table of dir and the allocation table, loaded from flash; the first failure.
// For the operations that change them: what cannot be loaded cannot be stored back.
Status LoadTables(int dir);
// LoadTables of the current directory.
Status LoadCurrentTables();
// As LoadCurrentTables for the operations that only read: an allocation table whose
// list names no usable block leaves every chain unfound, as when the tables disagree,
// and is no failure. A table that could not be read is one.
Status LoadCurrentTablesToRead();

// Slots of the current directory's table, never more than the 2048-slot images.
int CurrentCapacity();

// Index of the first listed record whose whole name is name; -1 when none.
int FindListed(std::string_view name);

// A slot that can take a new entry: the first whose name starts with 0 or 0xE5.
// When stop_at_name is given, a record of that name ends the scan too (and is
// returned). -1 when the scan reaches the capacity without stopping.
int FindSlotForNew(std::string_view stop_at_name = {}, bool directories_only = false);

// The slot an operation chose for a new entry: -1 for none, with the outcome that says
// why.
struct SlotChoice {
    int slot = -1;
    Outcome outcome = Outcome::Done;
};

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
