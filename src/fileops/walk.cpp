#include "fileops/walk.h"

#include <algorithm>

#include "fileops/entries.h"
#include "media/media_state.h"
#include "tables/fdt.h"

namespace velk {

WalkPath WalkPath::FromCurrent() {
    WalkPath path;
    path.Enter(0);
    int dir = Media().current_dir;
    while (dir != 0 && !path.Refuses(dir)) {
        path.Enter(dir);
        if (LoadFDT(dir) != Status::Ok) break;
        const int up = FindListed("..");
        if (up < 0 || !IsDirectory(Media().fdt_records[static_cast<std::size_t>(up)])) break;
        dir = Media().fdt_records[static_cast<std::size_t>(up)].start_block;
    }
    return path;
}

bool WalkPath::Refuses(int start_block) const {
    if (static_cast<int>(blocks_.size()) >= kMaxWalkDepth) return true;
    return entered_.count(start_block) != 0;
}

CurrentDirectoryGuard::CurrentDirectoryGuard() : saved_(Media().current_dir) {}

CurrentDirectoryGuard::~CurrentDirectoryGuard() {
    Media().current_dir = saved_;
    LoadFDT(saved_);
}

}  // namespace velk
