#include "fileops/move.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/names.h"
#include "fileops/walk.h"
#include "media/media_state.h"
#include "tables/fdt.h"
#include "wire/byte_order.h"

namespace velk {

namespace {

// Makes dir current for the table helpers that go by the current directory, and puts
// the current directory back without loading its table again (the mover loads what it
// needs next itself).
class CurrentAt {
  public:
    explicit CurrentAt(int dir) : saved_(Media().current_dir) { Media().current_dir = dir; }
    ~CurrentAt() { Media().current_dir = saved_; }
    CurrentAt(const CurrentAt&) = delete;
    CurrentAt& operator=(const CurrentAt&) = delete;

  private:
    int saved_;
};

MoveOutcome FromStatus(Status s) {
    return s == Status::Ok ? MoveOutcome::Done : MoveOutcome::Failed;
}

MoveOutcome FromRename(Outcome o) {
    switch (o) {
        case Outcome::Done:
            return MoveOutcome::Done;
        case Outcome::NotFound:
            return MoveOutcome::NotFound;
        case Outcome::BadName:
            return MoveOutcome::BadName;
        case Outcome::NameTaken:
            return MoveOutcome::NameTaken;
        default:
            return MoveOutcome::Failed;
    }
}

// The table of dir is a directory's own: its first slot is "." naming dir (the root
// has no link entries). Checked in the table LoadFDT(dir) left in memory.
bool IsOwnTable(int dir) {
    if (dir == 0) return true;
    const FdtRecord& first = Media().fdt_records[0];
    return IsDirectory(first) && RecordName(first) == "." && first.start_block == dir;
}

// Whether moving the directory at moved into to_dir would put it below itself, found by
// climbing the ".." entries from to_dir to the root. A climb that loses its way (a
// circle, no "..", a table that cannot be read) is a damaged tree: Failed.
MoveOutcome CheckNotBelowItself(int moved, int to_dir) {
    WalkPath seen;
    int dir = to_dir;
    while (dir != 0) {
        if (dir == moved) return MoveOutcome::IntoItself;
        if (seen.Refuses(dir)) return MoveOutcome::Failed;
        seen.Enter(dir);
        if (LoadFDT(dir) != Status::Ok || !IsOwnTable(dir)) return MoveOutcome::Failed;
        const int up = FindListed("..");
        if (up < 0 || !IsDirectory(Media().fdt_records[static_cast<std::size_t>(up)])) {
            return MoveOutcome::Failed;
        }
        dir = Media().fdt_records[static_cast<std::size_t>(up)].start_block;
    }
    return MoveOutcome::Done;
}

// Puts the entry into the table of to_dir under the name field. CurrentCapacity and the
// slot search go by the current directory, so to_dir is current while this runs.
MoveOutcome EnterTarget(int to_dir, const FdtRecord& record,
                        const std::array<std::uint8_t, kFdtEntryBytes>& slot,
                        const NameField& field) {
    const CurrentAt in_target(to_dir);
    const Status loaded = LoadFDT(to_dir);
    if (loaded == Status::NoTable) return MoveOutcome::NotFound;
    if (loaded != Status::Ok) return MoveOutcome::Failed;
    if (!IsOwnTable(to_dir)) return MoveOutcome::NotFound;
    if (FindListed(FieldName(field)) >= 0) return MoveOutcome::NameTaken;
    const int k = FindSlotForNew();
    if (k < 0) return MoveOutcome::NoFreeSlot;

    FdtRecord& placed = Media().fdt_records[static_cast<std::size_t>(k)];
    placed = record;
    std::memset(placed.name, 0, sizeof placed.name);
    std::memcpy(placed.name, field.data(), field.size());
    auto target = FdtSlot(k);
    std::copy(slot.begin(), slot.end(), target.begin());
    PutSlotName(k, field);
    return FromStatus(StoreFDT(to_dir));
}

// The moved directory's ".." names its new parent.
MoveOutcome Reparent(int moved, int to_dir) {
    const CurrentAt below(moved);
    if (const Status s = LoadFDT(moved); s != Status::Ok) return FromStatus(s);
    const int up = FindListed("..");
    // A directory without its link entry has nothing to rewrite; its entry has moved.
    if (up < 0) return MoveOutcome::Done;
    Media().fdt_records[static_cast<std::size_t>(up)].start_block =
        static_cast<std::uint16_t>(to_dir);
    StoreLe16(FdtSlot(up), fdt::kStartBlock, static_cast<std::uint32_t>(to_dir));
    return FromStatus(StoreFDT(moved));
}

// The entry, read from slot i of here's table, goes to to_dir: the target's table is
// stored first, then the source's, then a moved directory's own.
MoveOutcome MoveLoadedEntry(int here, const FdtRecord& record,
                            const std::array<std::uint8_t, kFdtEntryBytes>& slot, int to_dir,
                            const NameField& field) {
    const bool directory = IsDirectory(record);
    if (directory) {
        if (const MoveOutcome o = CheckNotBelowItself(record.start_block, to_dir);
            o != MoveOutcome::Done) {
            return o;
        }
    }
    if (const MoveOutcome o = EnterTarget(to_dir, record, slot, field); o != MoveOutcome::Done) {
        return o;
    }
    if (const Status s = LoadFDT(here); s != Status::Ok) return FromStatus(s);
    const int again = FindListed(RecordName(record));
    if (again < 0) return MoveOutcome::Failed;
    RemoveTableSlot(again);
    if (const Status s = StoreFDT(here); s != Status::Ok) return FromStatus(s);
    if (directory) return Reparent(record.start_block, to_dir);
    return MoveOutcome::Done;
}

}  // namespace

MoveOutcome MoveEntry(const char* name, int to_dir, const char* new_name) {
    if (name == nullptr) return MoveOutcome::BadName;
    const std::string from(name);
    const std::string wanted = new_name == nullptr || *new_name == '\0' ? from : new_name;
    const NameField field = CutName(wanted);
    const std::string_view to = FieldName(field);
    if (from.empty() || IsLinkName(from) || !IsStorableName(to) || IsLinkName(to)) {
        return MoveOutcome::BadName;
    }
    const int here = Media().current_dir;
    if (to_dir == here) return FromRename(ReName_Flash(from.c_str(), wanted.c_str()));
    if (to_dir < 0 || to_dir > 0xFFFF) return MoveOutcome::NotFound;

    if (const Status s = LoadFDT(here); s != Status::Ok) return FromStatus(s);
    const int i = FindListed(from);
    if (i < 0) return MoveOutcome::NotFound;
    const FdtRecord record = Media().fdt_records[static_cast<std::size_t>(i)];
    std::array<std::uint8_t, kFdtEntryBytes> slot{};
    const auto source = ReadFdtSlot(i);
    std::copy(source.begin(), source.end(), slot.begin());

    // Past here other tables are loaded; every way out but the plain file move loads
    // the current directory's again, as the other operations leave it in memory.
    const MoveOutcome moved = MoveLoadedEntry(here, record, slot, to_dir, field);
    if (moved != MoveOutcome::Done || IsDirectory(record)) (void)LoadFDT(here);
    return moved;
}

}  // namespace velk
