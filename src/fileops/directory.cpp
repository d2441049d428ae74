// Directory operations on the current directory: make, rename, change, count, list.
#include <algorithm>
#include <cstring>
#include <string>

#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/names.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"
#include "platform/platform.h"
#include "tables/allocate.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "tables/table_blocks.h"
#include "wire/byte_order.h"

namespace velk {

namespace {

constexpr const char* kReplaceDirectoryText =
    "Directory already exist,are you sure to replace the directory?";

void FillRecord(FdtRecord& record, const NameField& name, int start, std::int32_t write_time) {
    record = FdtRecord{};
    std::memcpy(record.name, name.data(), name.size());
    record.attribute = fdt::kAttrDirectory;
    record.start_block = static_cast<std::uint16_t>(start);
    record.write_time = write_time;
}

void FillDirectorySlot(int k, const NameField& name, int start, std::uint16_t time,
                       std::uint16_t date) {
    auto slot = FdtSlot(k);
    std::fill(slot.begin(), slot.end(), std::uint8_t{0});
    slot[fdt::kAttribute] = fdt::kAttrDirectory;
    StoreLe16(slot, fdt::kTime, time);
    StoreLe16(slot, fdt::kDate, date);
    StoreLe16(slot, fdt::kStartBlock, static_cast<std::uint32_t>(start));
    PutSlotName(k, name);
}

// The table a new directory starts with: its two link entries, all else zero.
void BuildNewDirectoryTable(int block, int parent) {
    MediaState& m = Media();
    m.fdt_records.fill(FdtRecord{});
    m.fdt_image.fill(0);
    m.fdt_image_mirrors = -1;
    FillRecord(m.fdt_records[0], CutName("."), block, 0);
    FillRecord(m.fdt_records[1], CutName(".."), parent, 0);
    FillDirectorySlot(0, CutName("."), block, 0, 0);
    FillDirectorySlot(1, CutName(".."), parent, 0, 0);
}

// The slot for a new directory of this name, after a confirmed replacement of a
// directory of the same name.
SlotChoice ChooseDirectorySlot(const NameField& field) {
    const std::string name(FieldName(field));
    int k = FindSlotForNew(name, true);
    if (k < 0) return {-1, Outcome::NoFreeSlot};
    if (IsFreeSlot(k)) return {k};
    if (platform::ShowMessageBox(kReplaceDirectoryText, platform::kStyleYesNoWarning) !=
        platform::kAnswerYes) {
        return {-1, Outcome::Declined};
    }
    // By its index: a file of the same name listed before the directory must not
    // be the one deleted.
    const Outcome deleted = DeleteListedRecord(k);
    if (deleted == Outcome::FlashFailed) return {-1, deleted};
    if (deleted != Outcome::Done) return {-1, Outcome::Declined};
    k = FindSlotForNew(name, true);
    if (k < 0) return {-1, Outcome::NoFreeSlot};
    return IsFreeSlot(k) ? SlotChoice{k} : SlotChoice{-1, Outcome::Declined};
}

// The parent's table with the new entry, the system block with the new block marked,
// the new directory's own table, then the allocation table; the first failure stops.
Status StoreNewDirectory(int parent, int block) {
    if (const Status s = StoreFDT(parent); s != Status::Ok) return s;
    if (const Status s = StoreSystemBlock(); s != Status::Ok) return s;
    BuildNewDirectoryTable(block, parent);
    if (const Status s = StoreFDT(block); s != Status::Ok) return s;
    return StoreFat();
}

}  // namespace

Outcome Make_Dir_Flash(const char* name) {
    const std::string_view wanted(name);
    if (!IsStorableName(wanted) || IsLinkName(wanted)) return Outcome::BadName;
    const NameField field = CutName(wanted);
    MediaState& m = Media();
    const int parent = m.current_dir;
    if (const Status s = LoadTables(parent); s != Status::Ok) return OutcomeOf(s);

    const SlotChoice chosen = ChooseDirectorySlot(field);
    if (chosen.slot < 0) return chosen.outcome;
    const int j = chosen.slot;

    // A player without a system block has no free block; one that fails the read has
    // failed the directory.
    const FreeSpace free = MeasureFreeSpace();
    if (IsFlashFailure(free.status)) return Outcome::FlashFailed;
    const int pages_per_block = m.chips[0].pages_per_block;
    if (free.bytes < pages_per_block) return Outcome::NoBlock;
    const Allocation chain = AllocateChain(pages_per_block, "New Folder");
    if (chain.status != Status::Ok) return OutcomeOf(chain.status);
    if (chain.slot < 0) return Outcome::NoChain;
    const int block = RunZeroStart(chain.slot);

    const std::int64_t now = platform::Now();
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    PackLocalTime(now, time, date);
    FillRecord(m.fdt_records[static_cast<std::size_t>(j)], field, block, RecordSeconds(now));
    FillDirectorySlot(j, field, block, time, date);
    if (const Status s = StoreNewDirectory(parent, block); s != Status::Ok) return OutcomeOf(s);
    return Outcome::Done;
}

Outcome ReName_Flash(const char* old_name, const char* new_name) {
    const std::string_view from(old_name);
    const NameField field = CutName(new_name);
    const std::string_view to = FieldName(field);
    if (from.empty() || IsLinkName(from) || !IsStorableName(to) || IsLinkName(to)) {
        return Outcome::BadName;
    }
    if (const Status s = LoadFDT(Media().current_dir); s != Status::Ok) return OutcomeOf(s);

    const int i = FindListed(from);
    if (i < 0) return Outcome::NotFound;
    const int bearer = FindListed(to);
    if (bearer >= 0 && bearer != i) return Outcome::NameTaken;

    FdtRecord& record = Media().fdt_records[static_cast<std::size_t>(i)];
    std::memcpy(record.name, field.data(), field.size());
    PutSlotName(i, field);
    if (const Status s = StoreFDT(Media().current_dir); s != Status::Ok) return OutcomeOf(s);
    return Outcome::Done;
}

Outcome Change_Dir_Flash(const char* name) {
    const std::string_view wanted(name);
    MediaState& m = Media();
    if (const Status s = LoadFDT(m.current_dir); s != Status::Ok) return OutcomeOf(s);
    const int listed = std::min(ListedCount(), kMaxEntries);
    for (int k = 0; k < listed; ++k) {
        const FdtRecord& record = m.fdt_records[static_cast<std::size_t>(k)];
        if (!IsDirectory(record) || RecordName(record) != wanted) continue;
        // A damaged entry naming no block of the chips, or one of the media's own
        // blocks, would leave every later operation without a table to load, or
        // have the next directory store overwrite that block.
        if (record.start_block != 0 && !IsDirectoryBlock(record.start_block)) break;
        m.current_dir = record.start_block;
        return Outcome::Done;
    }
    return Outcome::NotFound;
}

int GetFDTNum_Flash() {
    if (LoadFDT(Media().current_dir) != Status::Ok) return 0;
    return std::min(ListedCount(), CurrentCapacity());
}

FdtRecord* ReadFDT_Flash() {
    if (LoadFDT(Media().current_dir) != Status::Ok) return nullptr;
    // The caller may write into the records it is handed.
    ForgetDecodedRecords();
    return Media().fdt_records.data();
}

}  // namespace velk
