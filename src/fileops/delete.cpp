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
#include "media/media_state.h"
#include "media/system_block.h"
#include "tables/fat.h"
#include "tables/fdt.h"

namespace velk {

namespace {

int DeleteRecord(int i, WalkPath& path);

// Sizes on damaged media can be anything; the counter must not wrap.
void AddFreedBytes(std::int32_t size) {
    constexpr std::int32_t kLargestMedia = 1 << 30;
    const std::int32_t rounded = RoundUpToBlocks(std::clamp(size, 0, kLargestMedia));
    std::int32_t& counter = Media().space.free_counter;
    const std::int64_t sum = static_cast<std::int64_t>(counter) + rounded;
    counter = static_cast<std::int32_t>(std::min<std::int64_t>(sum, INT32_MAX));
}

// Deletes everything in the directory at dir, one committed deletion at a time.
// The link entries own no chain and are just dropped from the table.
void EmptyDirectory(int dir, WalkPath& path) {
    CurrentDirectoryGuard restore;
    Media().current_dir = dir;
    if (LoadFDT(dir) != Status::Ok) return;
    path.Enter(dir);
    const int n = ListedCount();
    for (int pass = 0; pass < n; ++pass) {
        if (LoadFDT(dir) != Status::Ok || ListedCount() == 0) break;
        if (IsLinkName(SlotName(0))) {
            RemoveTableSlot(0);
            StoreFDT(dir);
        } else {
            DeleteRecord(0, path);
        }
    }
    path.Leave();
}

void CommitDeletion() {
    StoreFDT(Media().current_dir);
    StoreFat();
    CommitSystemBlock();
    platform::Sleep1ms();
}

// Record i of the current directory's loaded table.
int DeleteRecord(int i, WalkPath& path) {
    const FdtRecord record = Media().fdt_records[static_cast<std::size_t>(i)];
    if (IsDirectory(record)) {
        if (path.Refuses(record.start_block)) {
            // Its block is an ancestor's (or the tree is absurdly deep): releasing
            // the chain would erase a directory still in use. Only the entry goes.
            RemoveTableSlot(i);
            StoreFDT(Media().current_dir);
            return 1;
        }
        EmptyDirectory(record.start_block, path);
    }
    LoadFat();
    const int j = FatSlotToClose(record.start_block);
    AddFreedBytes(record.size);
    ReleaseChain(i);
    RemoveTableSlot(i);
    CloseFatGap(j);
    CommitDeletion();
    return 1;
}

}  // namespace

int del_file_Flash(const char* name) {
    const std::string_view wanted(name);
    if (wanted.empty() || IsLinkName(wanted)) return 0;
    if (LoadFDT(Media().current_dir) != Status::Ok) return 0;
    return DeleteListedRecord(FindListed(wanted));
}

int DeleteListedRecord(int i) {
    if (i < 0 || i >= std::min(ListedCount(), CurrentCapacity())) return 0;
    if (IsLinkName(RecordName(Media().fdt_records[static_cast<std::size_t>(i)]))) return 0;
    const int dir = Media().current_dir;
    WalkPath path;
    if (IsDirectory(Media().fdt_records[static_cast<std::size_t>(i)])) {
        path = WalkPath::FromCurrent();
        LoadFDT(dir);
    }
    return DeleteRecord(i, path);
}

}  // namespace velk
