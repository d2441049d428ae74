// The recursive operations: a host file or folder tree into the current
// directory, an entry or tree of the current directory out to the host's current
// folder, and the size of a tree. One level per call; only a cancel stops a walk.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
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
    const int n = std::max(0, std::min(ListedCount(), CurrentCapacity()));
    names.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) names.emplace_back(SlotName(k));
    return names;
}

// A directory entry a walk may enter: its block can hold a directory's table and
// is not on the path already.
bool MayEnter(const FdtRecord& record, const WalkPath& path) {
    return !path.Refuses(record.start_block) && IsDirectoryBlock(record.start_block);
}

Outcome CopyToFlash(void* window, const std::string& host_path, int depth) {
    const HostPathParts parts = SplitHostPath(host_path);
    if (const Status s = LoadFDT(Media().current_dir); s != Status::Ok) return OutcomeOf(s);
    platform::HostEntry facts;
    if (!FindHostEntry(parts, facts)) return Outcome::NotFound;
    if (BeginsWithDot(parts.name)) return Outcome::Skipped;
    if (FindSlotForNew() < 0) return Outcome::NoFreeSlot;
    if ((facts.attribute & platform::kHostAttrFolder) == 0) {
        return Write_A_File_To_Flash(window, host_path.c_str());
    }

    // A host folder linked back into itself must not recurse forever.
    if (depth >= kMaxWalkDepth) return Outcome::Done;
    const Outcome made = Make_Dir_Flash(parts.name.c_str());
    if (made == Outcome::FlashFailed) return made;
    if (made != Outcome::Done) return Outcome::Done;
    CurrentDirectoryGuard restore;
    const int parent = Media().current_dir;
    const Outcome entered = Change_Dir_Flash(std::string(FieldName(CutName(parts.name))).c_str());
    if (entered == Outcome::FlashFailed) return entered;
    if (Media().current_dir == parent) return Outcome::Done;

    std::vector<platform::HostEntry> children;
    if (!platform::ListHostFolder(host_path, children)) return Outcome::Done;
    for (const auto& child : children) {
        // Other failures of an entry do not stop the walk; a flash that fails would
        // only fail the next entry too, after more of its steps.
        const Outcome o = CopyToFlash(window, JoinHostPath(host_path, child.name), depth + 1);
        if (o == Outcome::Cancelled || o == Outcome::FlashFailed) return o;
    }
    const Status back = restore.Restore();
    return back == Status::Ok ? Outcome::Done : OutcomeOf(back);
}

Outcome CopyFromFlash(void* window, std::string_view name, WalkPath& path);

// Copies the directory of record into the host folder of its name inside the
// host's current folder, and puts both current folders back afterwards.
Outcome CopyDirectoryFromFlash(void* window, const FdtRecord& record, WalkPath& path) {
    const std::string name(RecordName(record));
    if (!IsSafeHostName(name)) return Outcome::BadName;
    if (!MayEnter(record, path)) return Outcome::NoTable;
    const std::string saved = platform::CurrentFolder();
    if (saved.empty()) return Outcome::HostFailed;
    const std::string target = JoinHostPath(saved, name);
    platform::CreateFolder(target);  // an existing folder is used as it is
    // Never fall back to the saved folder: the content would land beside it.
    if (!platform::SetCurrentFolder(target)) return Outcome::HostFailed;

    Outcome result = Outcome::Done;
    {
        CurrentDirectoryGuard restore;
        Media().current_dir = record.start_block;
        path.Enter(record.start_block);
        const Status loaded = LoadFDT(record.start_block);
        if (loaded == Status::Ok) {
            for (const std::string& child : ListedNames()) {
                result = CopyFromFlash(window, child, path);
                if (result == Outcome::Cancelled || result == Outcome::FlashFailed) break;
            }
        } else if (loaded != Status::NoTable) {
            result = OutcomeOf(loaded);
        }
        path.Leave();
        const Status back = restore.Restore();
        if (back != Status::Ok && result != Outcome::Cancelled) result = OutcomeOf(back);
    }
    platform::SetCurrentFolder(saved);
    return result;
}

Outcome CopyFromFlash(void* window, std::string_view name, WalkPath& path) {
    if (const Status s = LoadCurrentTablesToRead(); s != Status::Ok) {
        return s == Status::NoTable ? Outcome::NotFound : OutcomeOf(s);
    }
    const int i = FindListed(name);
    if (i < 0) return Outcome::NotFound;
    const FdtRecord record = Media().fdt_records[static_cast<std::size_t>(i)];
    if (!IsDirectory(record)) {
        platform::SendTransferRange(window, Media().chips[0].pages_per_block,
                                    TransferUnits(record.size));
        return ReadChainToFile(window, i);
    }
    if (BeginsWithDot(name)) return Outcome::Skipped;
    return CopyDirectoryFromFlash(window, record, path);
}

// The sum of the sizes below name, or nothing when a table could not be read: a sum
// with a directory left out would pass for the whole.
std::optional<std::int64_t> DirSize(std::string_view name, WalkPath& path) {
    const Status loaded = LoadFDT(Media().current_dir);
    if (loaded == Status::NoTable) return 0;
    if (loaded != Status::Ok) return std::nullopt;
    const int i = FindListed(name);
    if (i < 0) return 0;
    const FdtRecord record = Media().fdt_records[static_cast<std::size_t>(i)];
    // A copy of the packed field: the optional must not bind a reference to it.
    if (!IsDirectory(record)) return std::int64_t{record.size};
    if (BeginsWithDot(name)) return 0;
    // A tree deeper than the walks go cannot be summed whole.
    if (!path.Entered(record.start_block) && path.AtDepthLimit()) return std::nullopt;
    if (!MayEnter(record, path)) return 0;

    std::int64_t sum = 0;
    CurrentDirectoryGuard restore;
    Media().current_dir = record.start_block;
    path.Enter(record.start_block);
    const Status inner = LoadFDT(record.start_block);
    if (inner == Status::Ok) {
        for (const std::string& child : ListedNames()) {
            if (BeginsWithDot(child)) continue;
            const std::optional<std::int64_t> size = DirSize(child, path);
            if (!size) return std::nullopt;
            sum += *size;
        }
    } else if (inner != Status::NoTable) {
        return std::nullopt;
    }
    path.Leave();
    if (restore.Restore() != Status::Ok) return std::nullopt;
    return sum;
}

// The walk path for an entry of the current directory, worked out only when the
// entry is a directory (it costs a table load per level above).
Status PathFor(std::string_view name, WalkPath& path) {
    const int dir = Media().current_dir;
    const Status loaded = LoadFDT(dir);
    if (loaded == Status::NoTable) return Status::Ok;  // the walk finds nothing either
    if (loaded != Status::Ok) return loaded;
    const int i = FindListed(name);
    if (i < 0 || !IsDirectory(Media().fdt_records[static_cast<std::size_t>(i)])) {
        return Status::Ok;
    }
    if (const Status s = WalkPath::FromCurrent(path); s != Status::Ok) return s;
    return LoadFDT(dir);
}

}  // namespace

Outcome Copy_File_To_Flash(void* window, const char* host_path) {
    return CopyToFlash(window, host_path, 0);
}

Outcome Copy_File_From_Flash(void* window, const char* name) {
    WalkPath path;
    if (const Status s = PathFor(name, path); s != Status::Ok) {
        return s == Status::NoTable ? Outcome::NotFound : OutcomeOf(s);
    }
    return CopyFromFlash(window, name, path);
}

int GetDirSize(const char* name) {
    WalkPath path;
    if (PathFor(name, path) != Status::Ok) return 0;
    const std::int64_t sum = DirSize(name, path).value_or(0);
    return static_cast<int>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max()));
}

}  // namespace velk
