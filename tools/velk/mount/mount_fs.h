// The player as a FUSE file system. The player must be attached and open, its
// system block loaded; the file system serves it until it is unmounted.
//
// Files opened for writing are staged in a private folder under $TMPDIR and stored
// through the library's write path when they are closed (a close that cannot store
// fails, ENOSPC when the player is too full, and leaves the player as it was).
#pragma once

#include <functional>
#include <string>

namespace velk::mount {

struct MountOptions {
    std::string mountpoint;
    bool read_only = false;
    std::string fsname = "velk";
    bool debug = false;  // FUSE's own trace of every call
    // The undo journal the mount's commits are checkpoints of (mount_commit.h).
    std::string journal_path;
    std::string journal_player;  // the player as the journal names it (velk_journal_begin_named)
    double commit_idle_seconds = 2.0;  // -o commit=SECONDS
};

// Mounts, calls mounted() once the mount is in place, and runs the FUSE loop on
// this thread (the library serves one caller at a time) until the mount goes away
// or a SIGINT, SIGTERM or SIGHUP arrives, then commits. 0 after a clean end; 1 when it
// could not mount, or its last commit did not reach the player, with the reason in error.
int ServeMount(const MountOptions& options, const std::function<void()>& mounted,
               std::string& error);

}  // namespace velk::mount
