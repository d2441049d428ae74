// Deleting an entry of the current directory: a file's chain is erased and freed;
// a directory is emptied first, depth first. Every deletion is committed at once,
// so an interrupted tree delete leaves only whole deletions behind.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/names.h"
#include "fileops/walk.h"
#include "media/batch.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "tables/fat.h"
#include "tables/fdt.h"

namespace velk {

namespace {

Outcome DeleteRecord(int i, WalkPath& path);

// Sizes on damaged media can be anything; the counter must not wrap.
void AddFreedBytes(std::int32_t size) {
    constexpr std::int32_t kLargestMedia = 1 << 30;
    const std::int32_t rounded = RoundUpToBlocks(std::clamp(size, 0, kLargestMedia));
    std::int32_t& counter = Media().space.free_counter;
    const std::int64_t sum = static_cast<std::int64_t>(counter) + rounded;
    counter = static_cast<std::int32_t>(std::min<std::int64_t>(sum, INT32_MAX));
}

// Deletes everything in the directory at dir, one committed deletion at a time, and
// loads the current directory's table again. The link entries own no chain and are
// just dropped from the table. A directory whose table cannot be placed is left as it
// is (its entry still goes); a failed flash step stops the emptying.
Outcome EmptyDirectory(int dir, WalkPath& path) {
    CurrentDirectoryGuard restore;
    Media().current_dir = dir;
    const Status first = LoadFDT(dir);
    if (first != Status::Ok && first != Status::NoTable) return OutcomeOf(first);
    if (first == Status::Ok) {
        path.Enter(dir);
        const int n = ListedCount();
        for (int pass = 0; pass < n; ++pass) {
            const Status loaded = LoadFDT(dir);
            if (loaded == Status::NoTable || (loaded == Status::Ok && ListedCount() == 0)) break;
            if (loaded != Status::Ok) return OutcomeOf(loaded);
            if (IsLinkName(SlotName(0))) {
                RemoveTableSlot(0);
                if (const Status s = StoreFDT(dir); s != Status::Ok) return OutcomeOf(s);
            } else if (const Outcome o = DeleteRecord(0, path); o != Outcome::Done) {
                return o;
            }
        }
        path.Leave();
    }
    const Status reloaded = restore.Restore();
    return reloaded == Status::Ok ? Outcome::Done : OutcomeOf(reloaded);
}

Status CommitDeletion() {
    if (const Status s = StoreFDT(Media().current_dir); s != Status::Ok) return s;
    if (const Status s = StoreFat(); s != Status::Ok) return s;
    if (const Status s = CommitSystemBlock(); s != Status::Ok) return s;
    // In a batch the stores above are held for its commit: no flash step to follow.
    if (!BatchActive()) platform::Sleep1ms();
    return Status::Ok;
}

// Record i of the current directory's loaded table.
Outcome DeleteRecord(int i, WalkPath& path) {
    const FdtRecord record = Media().fdt_records[static_cast<std::size_t>(i)];
    if (IsDirectory(record)) {
        // A tree deeper than the walks go is refused whole: dropping only the entry
        // would leave its chains allocated and nobody's.
        if (!path.Entered(record.start_block) && path.AtDepthLimit()) return Outcome::NoTable;
        if (path.Refuses(record.start_block)) {
            // Its block is an ancestor's (or the tree is absurdly deep): releasing
            // the chain would erase a directory still in use. Only the entry goes.
            RemoveTableSlot(i);
            const Status s = StoreFDT(Media().current_dir);
            return s == Status::Ok ? Outcome::Done : OutcomeOf(s);
        }
        if (const Outcome o = EmptyDirectory(record.start_block, path); o != Outcome::Done) {
            return o;
        }
    }
    if (const Status s = LoadFat(); s != Status::Ok) return OutcomeOf(s);
    const int j = FatSlotToClose(record.start_block);
    AddFreedBytes(record.size);
    if (const Status s = ReleaseChain(i); s != Status::Ok) return OutcomeOf(s);
    RemoveTableSlot(i);
    CloseFatGap(j);
    if (const Status s = CommitDeletion(); s != Status::Ok) return OutcomeOf(s);
    return Outcome::Done;
}

}  // namespace

Outcome del_file_Flash(const char* name) {
    const std::string_view wanted(name);
    if (wanted.empty() || IsLinkName(wanted)) return Outcome::BadName;
    if (const Status s = LoadFDT(Media().current_dir); s != Status::Ok) return OutcomeOf(s);
    return DeleteListedRecord(FindListed(wanted));
}

Outcome DeleteListedRecord(int i) {
    if (i < 0 || i >= std::min(ListedCount(), CurrentCapacity())) return Outcome::NotFound;
    if (IsLinkName(RecordName(Media().fdt_records[static_cast<std::size_t>(i)]))) {
        return Outcome::BadName;
    }
    const int dir = Media().current_dir;
    WalkPath path;
    if (IsDirectory(Media().fdt_records[static_cast<std::size_t>(i)])) {
        if (const Status s = WalkPath::FromCurrent(path); s != Status::Ok) return OutcomeOf(s);
        if (const Status s = LoadFDT(dir); s != Status::Ok) return OutcomeOf(s);
    }
    return DeleteRecord(i, path);
}

}  // namespace velk
