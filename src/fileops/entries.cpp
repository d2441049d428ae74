/*
 * Searches and edits the directory table in memory, which exists twice: as parsed records and as a
 * raw slot image, where index k means the same entry in both. Name lookup reads the records, the
 * search for a free slot reads the image, and removal has to shift both. Nothing here stores to
 * flash, so a caller loads the tables first and stores them after a change. Capacity follows the
 * current directory, which must therefore be the one whose table is loaded.
 */
#include "fileops/entries.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "media/media_state.h"
#include "platform/platform.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "tables/timestamps.h"

namespace velk {

Status LoadTables(int dir) {
    if (const Status s = LoadFDT(dir); s != Status::Ok) return s;
    return LoadFat();
}

Status LoadCurrentTables() {
    return LoadTables(Media().current_dir);
}

Status LoadCurrentTablesToRead() {
    if (const Status s = LoadFDT(Media().current_dir); s != Status::Ok) return s;
    const Status fat = LoadFat();
    return fat == Status::NoTable ? Status::Ok : fat;
}

int CurrentCapacity() {
    return std::clamp(TableCapacity(Media().current_dir), 0, kMaxEntries);
}

int FindListed(std::string_view name) {
    const NameMatch match(name, false);
    const int listed = std::min(ListedCount(), kMaxEntries);
    for (int k = 0; k < listed; ++k) {
        if (match.InRecord(Media().fdt_records[k])) return k;
    }
    return -1;
}

bool IsFreeSlot(int k) {
    const std::uint8_t first = ReadFdtSlot(k)[fdt::kName];
    return first == fdt::kSlotEnd || first == fdt::kSlotFree;
}

bool IsDirectory(const FdtRecord& record) {
    return (record.attribute & fdt::kAttrDirectory) != 0;
}

int FindSlotForNew(std::string_view stop_at_name, bool directories_only) {
    const NameMatch match(stop_at_name, true);
    const int capacity = CurrentCapacity();
    for (int k = 0; k < capacity; ++k) {
        // The free test comes first: with slot 3 free and the name in slot 7, the result is 3, so
        // a returned slot does not prove that the name exists.
        if (IsFreeSlot(k)) return k;
        if (stop_at_name.empty() || !match.InSlot(k)) continue;
        const bool directory = (ReadFdtSlot(k)[fdt::kAttribute] & fdt::kAttrDirectory) != 0;
        if (!directories_only || directory) return k;
    }
    return -1;
}

void RemoveTableSlot(int i) {
    MediaState& m = Media();
    const int capacity = CurrentCapacity();
    if (i < 0 || i >= capacity) return;

    const int listed = std::min(ListedCount(), capacity);
    // With 5 listed and i = 1, records 2 to 4 move to 1 to 3 and record 4 is cleared. An unlisted
    // slot skips this and changes the image alone.
    if (i < listed) {
        std::move(m.fdt_records.begin() + i + 1, m.fdt_records.begin() + listed,
                  m.fdt_records.begin() + i);
        m.fdt_records[static_cast<std::size_t>(listed - 1)] = FdtRecord{};
    }
    auto image = std::span(m.fdt_image);
    m.fdt_image_mirrors = -1;
    std::memmove(image.data() + i * kFdtEntryBytes, image.data() + (i + 1) * kFdtEntryBytes,
                 static_cast<std::size_t>(capacity - 1 - i) * kFdtEntryBytes);
    // The shift leaves the last slot's old bytes in place, which would otherwise stand there as a
    // duplicate entry.
    BlankSlot(capacity - 1);
}

std::uint8_t ChainKind(int slot) {
    return ReadFatSlot(slot)[fat::kKind];
}

int FatSlotToClose(int start_block) {
    const int capacity = FatTableSlots();
    for (int j = 0; j < capacity; ++j) {
        if (ChainKind(j) == fat::kKindFree || RunZeroStart(j) == start_block) return j;
    }
    // CloseFatGap ignores this value as out of range, so the result can be passed on unchecked.
    return capacity;
}

void CloseFatGap(int j) {
    const int capacity = FatTableSlots();
    if (j < 0 || j >= capacity) return;
    FatImageRewritten();
    std::uint8_t* image = Media().fat_image.data();
    std::memmove(image + j * kFatEntryBytes, image + (j + 1) * kFatEntryBytes,
                 static_cast<std::size_t>(capacity - 1 - j) * kFatEntryBytes);
    std::memset(image + (capacity - 1) * kFatEntryBytes, 0, kFatEntryBytes);
}

std::uint32_t TransferUnits(std::int32_t size) {
    // 1025 bytes give 2 whole units plus 1 for the rest, so 3. Testing the remainder avoids a
    // rounding sum that could overflow.
    const auto bytes = static_cast<std::uint32_t>(size);
    return bytes / kPageBytes + (bytes % kPageBytes != 0 ? 1U : 0U);
}

void PackLocalTime(std::int64_t t, std::uint16_t& time, std::uint16_t& date) {
    std::tm local{};
    if (platform::LocalTime(t, local)) {
        time = PackFDTTime(local);
        date = PackFDTDate(local);
    } else {
        time = 0;
        // Day 1 in the low five bits and month 1 above them; a zero date would name no valid day.
        date = 0x0021;
    }
}

std::int32_t RecordSeconds(std::int64_t t) {
    if (t <= 0 || t > std::numeric_limits<std::int32_t>::max()) return -1;
    return static_cast<std::int32_t>(t);
}

}  // namespace velk
