// The directory table (FDT): entries on flash, host records, the current directory.
//
// One table is in memory at a time, as the raw image (slots as they lie on flash) and
// as the host records. The root spans the blocks of the FDT block list; a subdirectory
// is the one block at its start block.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "device/status.h"
#include "media/media_state.h"
#include "wire/name_kind.h"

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

// Slot k (0..2047) of the raw image.
std::span<std::uint8_t, kFdtEntryBytes> FdtSlot(int k);

// A record's or slot's name, read up to its first zero byte or its 117 bytes. Records
// and these two hold a name as the host sees it (wire/stored_name.h).
std::string_view RecordName(const FdtRecord& record);
std::string SlotName(int k);

// Writes the host name field name into slot k as it is stored.
void PutSlotName(int k, std::span<const char, kFdtNameBytes> name);

// Loads the table of dir (a start block; 0 is the root) into the raw image and the
// host records. NoTable, with nothing in memory changed, when the geometry is not
// established, the directory-entry capacity exceeds the 2048-slot images, dir names
// no block of a present chip or one of the reserved blocks (system block, table
// lists, bad blocks), or the FDT block list names the system block, no block of a
// present chip, or a block of another size than chip 0's. A block that could not be
// read gives its failure, with the image and the records all zero.
Status LoadFDT(int dir);

// Writes the raw image back as the table of dir: each block erased, then written,
// with a 1 ms pause after each. NoTable, with nothing written, for the same reasons
// as LoadFDT; otherwise the first failed step, after which nothing more is sent.
Status StoreFDT(int dir);

// Slots of the table of dir: the directory-entry capacity for the root (never more
// than 2048), one block's worth for a subdirectory; 0 when dir names no usable block.
int TableCapacity(int dir);

// Listed records: those before the first record whose name starts with 0.
int ListedCount();

// Makes slot k a blank slot (117 zero bytes, 11 of 0xF6).
void BlankSlot(int k);

}  // namespace velk
