#include "tables/fdt.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "media/batch.h"
#include "platform/platform.h"
#include "tables/table_blocks.h"
#include "tables/table_io.h"
#include "tables/timestamps.h"
#include "wire/byte_order.h"
#include "wire/stored_name.h"

namespace velk {

namespace {

constexpr int kImageBytes = kMaxEntries * kFdtEntryBytes;

std::string_view NameIn(const char* bytes) {
    const void* end = std::memchr(bytes, 0, kFdtNameBytes);
    const auto length = end ? static_cast<const char*>(end) - bytes : kFdtNameBytes;
    return {bytes, static_cast<std::size_t>(length)};
}

// Where the table of dir lies: its blocks and the bytes each contributes.
struct TablePlace {
    TableBlocks blocks;
    int block_bytes = 0;
};

// false when the table of dir must not be touched (see LoadFDT).
bool PlaceOf(int dir, TablePlace& place) {
    const MediaState& m = Media();
    const int chip0_bytes = m.chips[0].block_bytes;
    if (chip0_bytes <= 0 || chip0_bytes > kMaxBlockBytes || m.fdt_block_count <= 0) return false;
    if (m.entry_capacity > kMaxEntries) return false;
    if (dir == 0) {
        const int fit = std::min(m.fdt_block_count, kImageBytes / chip0_bytes);
        place.blocks = ListedTableBlocks(m.fdt_block_list, fit, chip0_bytes);
        place.block_bytes = chip0_bytes;
        return place.blocks.count >= 0;
    }
    if (!IsDirectoryBlock(dir)) return false;
    place.blocks.blocks[0] = dir;
    place.blocks.count = 1;
    place.block_bytes = BlockBytesAt(dir);
    return true;
}

void FillRecord(FdtRecord& record, ConstBytes slot, long zone_offset) {
    record = FdtRecord{};
    record.attribute = slot[fdt::kAttribute];
    record.write_time =
        FDTDateTimeToSeconds(LoadLe16(slot, fdt::kDate), LoadLe16(slot, fdt::kTime), zone_offset);
    record.size = static_cast<std::int32_t>(LoadLe32(slot, fdt::kSize));
    const std::string name = HostNameOf(NameIn(reinterpret_cast<const char*>(slot.data())));
    std::memcpy(record.name, name.data(), name.size());
    record.start_block = LoadLe16(slot, fdt::kStartBlock);
}

// Nearly every operation loads its table again (in a batch from memory), and most slots
// hold what the last load found there: those records are copied from that load instead
// of being decoded again (a date conversion and a name each). A record depends on nothing
// but its slot's bytes and the zone, so the copy is the record a decode would give.
struct DecodedSlot {
    std::array<std::uint8_t, kFdtEntryBytes> bytes{};
    FdtRecord record{};
    bool valid = false;
};

struct DecodedSlots {
    long zone_offset = 0;
    std::vector<DecodedSlot> slots;
};

void DecodeSlot(int k, FdtRecord& record, ConstBytes slot, long zone_offset) {
    static DecodedSlots decoded;
    if (decoded.slots.empty() || decoded.zone_offset != zone_offset) {
        decoded.slots.assign(static_cast<std::size_t>(kMaxEntries), DecodedSlot{});
        decoded.zone_offset = zone_offset;
    }
    DecodedSlot& last = decoded.slots[static_cast<std::size_t>(k)];
    if (last.valid && std::equal(slot.begin(), slot.end(), last.bytes.begin())) {
        record = last.record;
        return;
    }
    FillRecord(record, slot, zone_offset);
    std::copy(slot.begin(), slot.end(), last.bytes.begin());
    last.record = record;
    last.valid = true;
}

// The directory tables a running batch holds, by start block: the bytes of the table's
// blocks as its last load or store in the batch left them.
struct HeldTable {
    bool stored = false;
    std::vector<std::uint8_t> bytes;
};

std::map<int, HeldTable>& HeldTables() {
    static std::map<int, HeldTable> held;
    return held;
}

std::size_t PlaceBytes(const TablePlace& place) {
    return static_cast<std::size_t>(place.blocks.count) *
           static_cast<std::size_t>(place.block_bytes);
}

void Hold(int dir, const TablePlace& place, bool stored) {
    HeldTable& held = HeldTables()[dir];
    const auto& image = Media().fdt_image;
    held.bytes.assign(image.begin(),
                      image.begin() + static_cast<std::ptrdiff_t>(PlaceBytes(place)));
    held.stored = held.stored || stored;
    Media().fdt_image_mirrors = dir;
}

// The image as a read of the table's blocks would have filled it: a held table, else the
// flash (held from then on, inside a batch).
Status ReadTable(int dir, const TablePlace& place) {
    auto& image = Media().fdt_image;
    if (!BatchActive()) {
        Media().fdt_image_mirrors = -1;
        return LoadTableBlocks(place.blocks, place.block_bytes, image);
    }
    const auto found = HeldTables().find(dir);
    // Untouched since the held bytes were copied in or out: the copy would change nothing.
    if (found != HeldTables().end() && Media().fdt_image_mirrors == dir) return Status::Ok;
    Media().fdt_image_mirrors = -1;
    if (found == HeldTables().end()) {
        const Status read = LoadTableBlocks(place.blocks, place.block_bytes, image);
        if (read == Status::Ok) Hold(dir, place, false);
        return read;
    }
    const std::vector<std::uint8_t>& bytes = found->second.bytes;
    const auto filled = std::min(bytes.size(), image.size());
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(filled), image.begin());
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(filled), image.end(), std::uint8_t{0});
    Media().fdt_image_mirrors = dir;
    return Status::Ok;
}

// A slot read without the mark of a change.
ConstBytes ReadSlot(int k) {
    return std::span<const std::uint8_t>(Media().fdt_image)
        .subspan(static_cast<std::size_t>(k) * kFdtEntryBytes, kFdtEntryBytes);
}

}  // namespace

std::span<std::uint8_t, kFdtEntryBytes> FdtSlot(int k) {
    assert(k >= 0 && k < kMaxEntries);
    Media().fdt_image_mirrors = -1;  // the caller may write through it
    return std::span<std::uint8_t, kFdtEntryBytes>(
        Media().fdt_image.data() + static_cast<std::size_t>(k) * kFdtEntryBytes, kFdtEntryBytes);
}

std::string_view RecordName(const FdtRecord& record) {
    return NameIn(record.name);
}

std::string SlotName(int k) {
    return HostNameOf(NameIn(reinterpret_cast<const char*>(FdtSlot(k).data())));
}

void PutSlotName(int k, std::span<const char, kFdtNameBytes> name) {
    const auto slot = FdtSlot(k);
    std::copy(name.begin(), name.end(), slot.begin() + fdt::kName);
    slot[fdt::kName] = static_cast<std::uint8_t>(StoredFirstByte(name.front()));
}

int TableCapacity(int dir) {
    if (dir == 0) return std::clamp(Media().entry_capacity, 0, kMaxEntries);
    return IsDirectoryBlock(dir) ? BlockBytesAt(dir) / kFdtEntryBytes : 0;
}

Status LoadFDT(int dir) {
    TablePlace place;
    if (!PlaceOf(dir, place)) return Status::NoTable;
    MediaState& m = Media();

    if (const Status s = ReadTable(dir, place); s != Status::Ok) {
        m.fdt_records.fill(FdtRecord{});
        return s;
    }

    const int slots = std::min(TableCapacity(0), TableCapacity(dir));
    const long zone_offset = platform::TimezoneOffsetSeconds();
    int listed = 0;
    for (; listed < slots; ++listed) {
        const ConstBytes slot = ReadSlot(listed);
        if (slot[fdt::kName] == fdt::kSlotEnd) break;
        DecodeSlot(listed, m.fdt_records[static_cast<std::size_t>(listed)], slot, zone_offset);
    }
    std::fill(m.fdt_records.begin() + listed, m.fdt_records.end(), FdtRecord{});
    return Status::Ok;
}

Status StoreFDT(int dir) {
    TablePlace place;
    if (!PlaceOf(dir, place)) return Status::NoTable;
    if (BatchActive()) {
        Hold(dir, place, true);
        return Status::Ok;
    }
    return StoreTableBlocks(place.blocks, place.block_bytes, Media().fdt_image);
}

Status CommitHeldDirectories() {
    // Taken out whole: a store below may not see (or change) what is being written.
    const std::map<int, HeldTable> held = std::exchange(HeldTables(), {});
    Media().fdt_image_mirrors = -1;
    for (const auto& [dir, table] : held) {
        if (!table.stored) continue;
        TablePlace place;
        if (!PlaceOf(dir, place) || PlaceBytes(place) != table.bytes.size()) return Status::NoTable;
        if (const Status s = StoreTableBlocks(place.blocks, place.block_bytes, table.bytes);
            s != Status::Ok) {
            return s;
        }
    }
    return Status::Ok;
}

void AddHeldDirectoryBlocks(std::vector<std::uint16_t>& blocks) {
    for (const auto& [dir, table] : HeldTables()) {
        TablePlace place;
        if (!table.stored || !PlaceOf(dir, place)) continue;
        for (int i = 0; i < place.blocks.count; ++i) {
            blocks.push_back(static_cast<std::uint16_t>(place.blocks.blocks[i]));
        }
    }
}

void DropHeldDirectories() {
    HeldTables().clear();
    Media().fdt_image_mirrors = -1;
}

void DropHeldDirectory(int block) {
    HeldTables().erase(block);
    if (Media().fdt_image_mirrors == block) Media().fdt_image_mirrors = -1;
}

int ListedCount() {
    const auto& records = Media().fdt_records;
    const auto end = std::find_if(records.begin(), records.end(),
                                  [](const FdtRecord& r) { return r.name[0] == 0; });
    return static_cast<int>(end - records.begin());
}

void BlankSlot(int k) {
    const auto slot = FdtSlot(k);
    std::fill(slot.begin(), slot.begin() + kFdtNameBytes, 0);
    std::fill(slot.begin() + kFdtNameBytes, slot.end(), fdt::kBlankFill);
}

}  // namespace velk
