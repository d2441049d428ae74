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
#include "tables/changed_slots.h"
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

// What the image and the records hold against the held table, so that a load inside a
// batch redoes only the slots written since and a store copies only those.
struct SlotLog {
    // Slots handed out for writing since the image last matched its held table.
    ChangedSlots image;
    // Slots handed out for writing since the last LoadFDT, whose records are decoded
    // again. The library writes a record beside its slot; whatever writes a record any
    // other way calls ForgetDecodedRecords.
    ChangedSlots since_load;
    // Bytes past the held table may be non-zero: a store kept a slot written there.
    bool tail_unknown = false;
    // The last LoadFDT inside the batch, for the next to build on; dir -1 when the next
    // must decode every listed slot.
    int dir = -1;
    int slots = 0;
    int listed = 0;
    long zone_offset = 0;
};

SlotLog& Log() {
    static SlotLog log;
    return log;
}

std::size_t PlaceBytes(const TablePlace& place) {
    return static_cast<std::size_t>(place.blocks.count) *
           static_cast<std::size_t>(place.block_bytes);
}

std::span<std::uint8_t, kFdtEntryBytes> ImageSlot(int k) {
    return std::span<std::uint8_t, kFdtEntryBytes>(
        Media().fdt_image.data() + static_cast<std::size_t>(k) * kFdtEntryBytes, kFdtEntryBytes);
}

bool AnyNonZero(std::span<const std::uint8_t> bytes) {
    return std::ranges::any_of(bytes, [](std::uint8_t b) { return b != 0; });
}

// Slot k of the image as the held bytes have it: zero past them.
void CopyHeldSlot(std::span<const std::uint8_t> held, int k) {
    const auto slot = ImageSlot(k);
    const auto at = static_cast<std::size_t>(k) * kFdtEntryBytes;
    const std::size_t inside = at < held.size() ? std::min(held.size() - at, slot.size()) : 0;
    std::copy_n(held.begin() + static_cast<std::ptrdiff_t>(at), inside, slot.begin());
    std::fill(slot.begin() + static_cast<std::ptrdiff_t>(inside), slot.end(), std::uint8_t{0});
}

// The held bytes as the image has them now. The image mirrored them but for the logged
// slots, so only those are copied.
void Hold(int dir, const TablePlace& place, bool stored) {
    MediaState& m = Media();
    SlotLog& log = Log();
    HeldTable& held = HeldTables()[dir];
    const std::size_t size = PlaceBytes(place);
    const std::span<const std::uint8_t> image(m.fdt_image);
    if (m.fdt_image_mirrors == dir && held.bytes.size() == size) {
        for (const std::uint16_t k : log.image.List()) {
            const auto at = static_cast<std::size_t>(k) * kFdtEntryBytes;
            if (at + kFdtEntryBytes > size) log.tail_unknown = true;
            if (at >= size) continue;
            const std::size_t inside = std::min(size - at, std::size_t{kFdtEntryBytes});
            std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), inside,
                        held.bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
    } else {
        held.bytes.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
        log.tail_unknown = AnyNonZero(image.subspan(size));
    }
    log.image.Clear();
    held.stored = held.stored || stored;
    m.fdt_image_mirrors = dir;
}

// The image back to the held bytes it mirrors but for the logged slots. true when it
// was rewritten past them as well (the records must then all be decoded again).
bool RestoreLogged(std::span<const std::uint8_t> held) {
    SlotLog& log = Log();
    // Nothing written since the held bytes were copied in or out: nothing to copy.
    if (log.image.Empty()) return false;
    for (const std::uint16_t k : log.image.List()) CopyHeldSlot(held, k);
    log.image.Clear();
    if (!log.tail_unknown) return false;
    const auto tail = std::span(Media().fdt_image).subspan(held.size());
    std::ranges::fill(tail, std::uint8_t{0});
    log.tail_unknown = false;
    return true;
}

// The image as a read of the table's blocks would have filled it: a held table, else the
// flash (held from then on, inside a batch). whole: it was filled afresh, not only the
// slots written since the last load or store.
Status ReadTable(int dir, const TablePlace& place, bool& whole) {
    MediaState& m = Media();
    auto& image = m.fdt_image;
    whole = true;
    const auto found = HeldTables().find(dir);
    if (BatchActive() && found != HeldTables().end() && m.fdt_image_mirrors == dir) {
        whole = RestoreLogged(found->second.bytes);
        return Status::Ok;
    }
    m.fdt_image_mirrors = -1;
    Log().image.Clear();
    Log().tail_unknown = false;
    if (!BatchActive()) return LoadTableBlocks(place.blocks, place.block_bytes, image);
    if (found == HeldTables().end()) {
        const Status read = LoadTableBlocks(place.blocks, place.block_bytes, image);
        if (read == Status::Ok) Hold(dir, place, false);
        return read;
    }
    const std::vector<std::uint8_t>& bytes = found->second.bytes;
    const auto filled = std::min(bytes.size(), image.size());
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(filled), image.begin());
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(filled), image.end(), std::uint8_t{0});
    m.fdt_image_mirrors = dir;
    return Status::Ok;
}

// A slot read without the mark of a change.
ConstBytes ReadSlot(int k) {
    return std::span<const std::uint8_t>(Media().fdt_image)
        .subspan(static_cast<std::size_t>(k) * kFdtEntryBytes, kFdtEntryBytes);
}

bool EndsList(int k) {
    return ReadSlot(k)[fdt::kName] == fdt::kSlotEnd;
}

// Every listed slot decoded, every record after them zero. The listed count.
int DecodeAll(int slots, long zone_offset) {
    auto& records = Media().fdt_records;
    int listed = 0;
    for (; listed < slots && !EndsList(listed); ++listed) {
        DecodeSlot(listed, records[static_cast<std::size_t>(listed)], ReadSlot(listed),
                   zone_offset);
    }
    std::fill(records.begin() + listed, records.end(), FdtRecord{});
    return listed;
}

// As DecodeAll, for records that are what the last load of the same image left but for
// the slots logged since: only those, and the slots the list gained or lost, are redone.
int DecodeChanged(int slots, long zone_offset) {
    auto& records = Media().fdt_records;
    const SlotLog& log = Log();
    const int before = log.listed;
    // Slots not logged kept their bytes, so the list can only end earlier at a logged
    // slot, or run on past its old end.
    int listed = before;
    for (const std::uint16_t k : log.since_load.List()) {
        if (k < listed && EndsList(k)) listed = k;
    }
    if (listed == before) {
        while (listed < slots && !EndsList(listed)) ++listed;
    }
    for (const std::uint16_t k : log.since_load.List()) {
        if (k < listed) {
            DecodeSlot(k, records[k], ReadSlot(k), zone_offset);
        } else {
            records[k] = FdtRecord{};
        }
    }
    for (int k = before; k < listed; ++k) {
        DecodeSlot(k, records[static_cast<std::size_t>(k)], ReadSlot(k), zone_offset);
    }
    for (int k = listed; k < before; ++k) records[static_cast<std::size_t>(k)] = FdtRecord{};
    return listed;
}

}  // namespace

std::span<std::uint8_t, kFdtEntryBytes> FdtSlot(int k) {
    assert(k >= 0 && k < kMaxEntries);
    // The caller may write through it.
    Log().image.Mark(k);
    Log().since_load.Mark(k);
    return ImageSlot(k);
}

std::string_view RecordName(const FdtRecord& record) {
    return NameIn(record.name);
}

std::string SlotName(int k) {
    return HostNameOf(NameIn(reinterpret_cast<const char*>(ReadFdtSlot(k).data())));
}

NameMatch::NameMatch(std::string_view name, bool in_slots)
    : name_(name),
      in_slots_(in_slots),
      possible_(name.size() <= kFdtNameBytes && name.find('\0') == std::string_view::npos),
      compared_(std::min(name.size() + 1, std::size_t{kFdtNameBytes})) {
    if (!possible_) return;
    std::copy(name.begin(), name.end(), field_.begin());
    std::copy_n(field_.begin(), kHead, head_.begin());
    if (in_slots_ && !name.empty()) {
        // A slot's 0xE5 and its escape both read as 0xE5.
        plain_ = name.front() != kFreeSlotMark && name.front() != kFreeSlotEscape;
    }
}

bool NameMatch::InSlowly(const char* field) const {
    return HostNameOf(NameIn(field)) == name_;
}

void ForgetDecodedRecords() {
    Log().dir = -1;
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
    SlotLog& log = Log();
    const bool built_on = BatchActive() && m.fdt_image_mirrors == dir && log.dir == dir;

    bool whole = true;
    if (const Status s = ReadTable(dir, place, whole); s != Status::Ok) {
        m.fdt_records.fill(FdtRecord{});
        log.dir = -1;
        log.since_load.Clear();
        return s;
    }

    const int slots = std::min(TableCapacity(0), TableCapacity(dir));
    const long zone_offset = platform::TimezoneOffsetSeconds();
    const bool same = built_on && !whole && log.slots == slots && log.zone_offset == zone_offset;
    log.listed = same ? DecodeChanged(slots, zone_offset) : DecodeAll(slots, zone_offset);
    log.since_load.Clear();
    log.dir = BatchActive() ? dir : -1;
    log.slots = slots;
    log.zone_offset = zone_offset;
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
    Log().dir = -1;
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
