// The recursive operations: a host file or folder tree into the current
// directory, an entry or tree of the current directory out to the host's current
// folder, and the size of a tree. One level per call; only a cancel stops a walk.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/host_lookup.h"
#include "fileops/names.h"
#include "fileops/walk.h"
#include "media/media_state.h"
#include "platform/platform.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "tables/table_blocks.h"

namespace velk {

namespace {

bool BeginsWithDot(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

// Names of the listed entries of the loaded table, taken before a walk reloads it.
std::vector<std::string> ListedNames() {
    std::vector<std::string> names;
    const int n = std::min(ListedCount(), CurrentCapacity());
    for (int k = 0; k < n; ++k) names.emplace_back(SlotName(k));
    return names;
}

// A directory entry a walk may enter: its block can hold a directory's table and
// is not on the path already.
bool MayEnter(const FdtRecord& record, const WalkPath& path) {
    return !path.Refuses(record.start_block) && IsDirectoryBlock(record.start_block);
}

int CopyToFlash(void* window, const std::string& host_path, int depth) {
    const HostPathParts parts = SplitHostPath(host_path);
    if (LoadFDT(Media().current_dir) != Status::Ok) return -5;
    platform::HostEntry facts;
    if (!FindHostEntry(parts, facts)) return -2;
    if (BeginsWithDot(parts.name)) return 2;
    if (FindSlotForNew() < 0) return -5;
    if ((facts.attribute & platform::kHostAttrFolder) == 0) {
        return Write_A_File_To_Flash(window, host_path.c_str());
    }

    // A host folder linked back into itself must not recurse forever.
    if (depth >= kMaxWalkDepth) return 0;
    if (Make_Dir_Flash(parts.name.c_str()) != 1) return 0;
    CurrentDirectoryGuard restore;
    const int parent = Media().current_dir;
    Change_Dir_Flash(std::string(FieldName(CutName(parts.name))).c_str());
    if (Media().current_dir == parent) return 0;

    std::vector<platform::HostEntry> children;
    if (!platform::ListHostFolder(host_path, children)) return 0;
    for (const auto& child : children) {
        if (CopyToFlash(window, JoinHostPath(host_path, child.name), depth + 1) == 1) return 1;
    }
    return 0;
}

int CopyFromFlash(void* window, std::string_view name, WalkPath& path);

// Copies the directory of record into the host folder of its name inside the
// host's current folder, and puts both current folders back afterwards.
int CopyDirectoryFromFlash(void* window, const FdtRecord& record, WalkPath& path) {
    const std::string name(RecordName(record));
    if (!IsSafeHostName(name) || !MayEnter(record, path)) return -1;
    const std::string saved = platform::CurrentFolder();
    if (saved.empty()) return -1;
    const std::string target = JoinHostPath(saved, name);
    platform::CreateFolder(target);  // an existing folder is used as it is
    // Never fall back to the saved folder: the content would land beside it.
    if (!platform::SetCurrentFolder(target)) return -1;

    int result = 0;
    {
        CurrentDirectoryGuard restore;
        Media().current_dir = record.start_block;
        path.Enter(record.start_block);
        if (LoadFDT(record.start_block) == Status::Ok) {
            for (const std::string& child : ListedNames()) {
                result = CopyFromFlash(window, child, path);
                if (result == 1) break;
            }
        }
        path.Leave();
    }
    platform::SetCurrentFolder(saved);
    return result;
}

int CopyFromFlash(void* window, std::string_view name, WalkPath& path) {
    if (LoadFDT(Media().current_dir) != Status::Ok) return -2;
    LoadFat();
    const int i = FindListed(name);
    if (i < 0) return -2;
    const FdtRecord record = Media().fdt_records[static_cast<std::size_t>(i)];
    if (!IsDirectory(record)) {
        platform::SendTransferRange(window, Media().chips[0].pages_per_block,
                                    TransferUnits(record.size));
        return ReadChainToFile(window, i);
    }
    if (BeginsWithDot(name)) return 2;
    return CopyDirectoryFromFlash(window, record, path);
}

std::int64_t DirSize(std::string_view name, WalkPath& path) {
    if (LoadFDT(Media().current_dir) != Status::Ok) return 0;
    const int i = FindListed(name);
    if (i < 0) return 0;
    const FdtRecord record = Media().fdt_records[static_cast<std::size_t>(i)];
    if (!IsDirectory(record)) return record.size;
    if (BeginsWithDot(name) || !MayEnter(record, path)) return 0;

    std::int64_t sum = 0;
    CurrentDirectoryGuard restore;
    Media().current_dir = record.start_block;
    path.Enter(record.start_block);
    if (LoadFDT(record.start_block) == Status::Ok) {
        for (const std::string& child : ListedNames()) {
            if (!BeginsWithDot(child)) sum += DirSize(child, path);
        }
    }
    path.Leave();
    return sum;
}

// The walk path for an entry of the current directory, worked out only when the
// entry is a directory (it costs a table load per level above).
WalkPath PathFor(std::string_view name) {
    const int dir = Media().current_dir;
    if (LoadFDT(dir) != Status::Ok) return {};
    const int i = FindListed(name);
    if (i < 0 || !IsDirectory(Media().fdt_records[static_cast<std::size_t>(i)])) return {};
    WalkPath path = WalkPath::FromCurrent();
    LoadFDT(dir);
    return path;
}

}  // namespace

int Copy_File_To_Flash(void* window, const char* host_path) {
    return CopyToFlash(window, host_path, 0);
}

int Copy_File_From_Flash(void* window, const char* name) {
    WalkPath path = PathFor(name);
    return CopyFromFlash(window, name, path);
}

int GetDirSize(const char* name) {
    WalkPath path = PathFor(name);
    const std::int64_t sum = DirSize(name, path);
    return static_cast<int>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max()));
}

}  // namespace velk
