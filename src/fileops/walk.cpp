/*
 * Climbs from the current directory towards the root through the ".." records, and puts the
 * current directory and its loaded table back after a walk.
 */
#include "fileops/walk.h"

#include <algorithm>

#include "fileops/entries.h"
#include "media/media_state.h"
#include "tables/fdt.h"

namespace velk {

Status WalkPath::FromCurrent(WalkPath& path) {
    path = WalkPath{};
    path.Enter(0);
    int dir = Media().current_dir;
    // Refusing a block already entered ends the climb when damaged ".." records form a loop.
    while (dir != 0 && !path.Refuses(dir)) {
        path.Enter(dir);
        const Status loaded = LoadFDT(dir);
        if (loaded == Status::NoTable) break;
        if (loaded != Status::Ok) return loaded;
        const int up = FindListed("..");
        if (up < 0 || !IsDirectory(Media().fdt_records[static_cast<std::size_t>(up)])) break;
        dir = Media().fdt_records[static_cast<std::size_t>(up)].start_block;
    }
    return Status::Ok;
}

bool WalkPath::Refuses(int start_block) const {
    return AtDepthLimit() || Entered(start_block);
}

CurrentDirectoryGuard::CurrentDirectoryGuard() : saved_(Media().current_dir) {}

CurrentDirectoryGuard::~CurrentDirectoryGuard() {
    if (!restored_) (void)Restore();
}

Status CurrentDirectoryGuard::Restore() {
    // Set before the load, so a reload that fails here is not tried again by the destructor.
    restored_ = true;
    Media().current_dir = saved_;
    return LoadFDT(saved_);
}

}  // namespace velk
