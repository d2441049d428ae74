/*
 * Serves the player as a FUSE file system from a loop of one thread, so its shared state needs no
 * lock. A file opened for writing is worked on as a whole host copy, shared by the handles opened
 * on it meanwhile; Flush and the last Release store it on the player through the volume. Other
 * handles read from the player through a cache of their own. Stores and directory changes wait in
 * the batch that Commits holds, and the loop commits it when the mount is idle. ServeMount sets
 * all this up and runs Finish once the loop has ended.
 */
#include "mount/mount_fs.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "mount/fuse_library.h"
#include "mount/mount_commit.h"
#include "mount/mount_names.h"
#include "mount/mount_stage.h"
#include "mount/mount_volume.h"

namespace velk::mount {

namespace {

// The most FetchInto asks of the player at a time, so a long file never has to fit in memory.
constexpr std::size_t kFetchChunk = 1 << 20;
// Sequential reads fetch ahead, doubling up to this, so the tables each fetch
// loads cost little beside the data.
constexpr std::size_t kMaxReadAhead = 4 << 20;

// What one open file handle reads from: its staged copy, or the player.
struct Handle {
    // Null when the file was not staged at the open; reads then go to the player by dir and name,
    // which Rename keeps up to date.
    std::shared_ptr<Staged> staged;
    DirPath dir;
    std::string name;
    std::vector<std::uint8_t> cache;
    std::int64_t cache_at = 0;
    // Set when the last fetch brought less than was asked for: the cache then reaches the end of
    // the file.
    bool cache_ends_file = false;
    // Where the last read ended; a read that starts here counts as sequential.
    std::int64_t next = 0;
    std::size_t window = 0;
};

using StageKey = std::pair<DirPath, std::string>;

// The state of one mount, living on ServeMount's stack. The FUSE calls reach it through M().
struct Mount {
    Volume volume;
    Stage stage;
    bool read_only = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int block_bytes = 512;
    // The key must match the copy's own dir and name, by which StoreIfDirty and Release look it up
    // again. Whatever moves a file changes both.
    std::map<StageKey, std::shared_ptr<Staged>> staged;  // files open for writing
    std::map<std::uint64_t, Handle> handles;
    // Handle numbers count up and are not reused, so a released one finds nothing in the map.
    std::uint64_t next_handle = 1;
    Commits commits;
    bool finished = false;
    int finish_result = 0;
    std::string finish_error;
};

// Works only while FUSE is handling a request, since the context belongs to that call. Code that
// also runs outside one, such as Finish, takes the Mount as a parameter.
Mount& M() {
    return *static_cast<Mount*>(Fuse().get_context()->private_data);
}

// A mount path split into its directory and its last name (player names).
struct Split {
    std::string parent;  // mount path of the directory
    std::string name;
};

// "/Music/a.mp3" gives "/Music" and "a.mp3"; "/a.mp3" gives an empty parent, which stands for the
// root. Without any slash, npos + 1 wraps to 0 and the whole path is the name.
Split SplitPath(const char* path) {
    const std::string p(path);
    const std::size_t slash = p.rfind('/');
    return {p.substr(0, slash == std::string::npos ? 0 : slash), Unshown(p.substr(slash + 1))};
}

// Fails with the error of Resolve, or with -ENOTDIR when the parent is a file; dir is set only on
// success.
int ParentDir(const Split& split, DirPath& dir) {
    Node parent;
    if (const int r = M().volume.Resolve(split.parent, parent); r != 0) return r;
    if (!parent.is_directory()) return -ENOTDIR;
    dir = parent.path();
    return 0;
}

// Null when no host copy is registered under this name, which says nothing about whether the
// player has the file.
std::shared_ptr<Staged> StagedAt(const DirPath& dir, const std::string& name) {
    const auto it = M().staged.find({dir, name});
    return it == M().staged.end() ? nullptr : it->second;
}

// Sets only what differs between files; the caller has already cleared st and set owner and block
// size. One modification time serves for all three times.
void FillFile(struct stat& st, off_t size, blkcnt_t blocks, time_t mtime) {
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = size;
    st.st_blocks = blocks;
    st.st_mtime = st.st_atime = st.st_ctime = mtime;
}

void Fill(struct stat& st, const velk_entry& e) {
    st = {};
    st.st_uid = M().uid;
    st.st_gid = M().gid;
    st.st_blksize = M().block_bytes;
    const time_t mtime = e.write_time < 0 ? 0 : e.write_time;
    // st_blocks counts units of 512 bytes whatever the player's block size: 16384 allocated bytes
    // are 32.
    const auto blocks = static_cast<blkcnt_t>(e.allocated / 512);
    if ((e.attribute & 0x10) != 0) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
        st.st_blocks = blocks;
        st.st_mtime = st.st_atime = st.st_ctime = mtime;
        return;
    }
    // A file whose chain is gone shows its recorded size, so a read reaches the player
    // and fails (EIO) instead of passing for an empty file.
    const std::int64_t size = e.blocks == 0 && e.stored_size > 0 ? e.stored_size : e.size;
    FillFile(st, static_cast<off_t>(size), blocks, mtime);
}

// Size and time come from the host copy, as the player may hold an older version of the file or
// none.
void FillStaged(struct stat& st, const Staged& s) {
    struct stat host {};
    fstat(s.fd, &host);
    st = {};
    st.st_uid = M().uid;
    st.st_gid = M().gid;
    st.st_blksize = M().block_bytes;
    const std::int64_t bb = M().block_bytes;
    // Rounds up to whole player blocks, at least one, as an estimate of the space the file will
    // take. With blocks of 16384 bytes, 20000 bytes make 2 blocks, 32768 bytes, so st_blocks is
    // 64; an empty file shows 32.
    const std::int64_t held = std::max<std::int64_t>(1, (host.st_size + bb - 1) / bb) * bb;
    FillFile(st, host.st_size, static_cast<blkcnt_t>(held / 512), host.st_mtime);
}

// Copies the player's file into a fresh staged copy.
int FetchInto(Staged& s, const DirPath& dir, const std::string& name, std::int64_t limit) {
    std::vector<std::uint8_t> chunk;
    for (std::int64_t at = 0; at < limit;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kFetchChunk, limit - at));
        if (const int r = M().volume.Read(dir, name, at, chunk, want); r != 0) return r;
        // The player's file may end before limit; the copy is then simply shorter.
        if (chunk.empty()) break;
        if (pwrite(s.fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size())) {
            return -EIO;
        }
        at += static_cast<std::int64_t>(chunk.size());
    }
    return 0;
}

// A commit that did not reach the player ends the mount's work with the player.
int Committed(Mount& m, int result) {
    // From here on the calls that check gone() answer -EIO instead of trying the player again.
    if (result != 0) m.volume.MarkGone();
    return result;
}

// Stores the copy if something was written to it. An empty file without writes is stored only when
// releasing: after create and close, Flush does nothing and the last Release stores it. After
// create, write and close, Flush stores it and Release finds both flags clear. An unlinked copy is
// skipped, or the store would bring a removed file back.
int StoreIfDirty(Staged& s, bool releasing = false) {
    if (s.unlinked || !(s.dirty || (releasing && s.opened_empty))) return 0;
    // Both flags are cleared before the store, so one that fails is reported by Flush and not
    // tried again by Release.
    s.dirty = false;
    s.opened_empty = false;
    Mount& m = M();
    int r = m.volume.Store(s.dir, s.name, s.path());
    m.commits.Changed();  // a failed store may have changed the tables too
    if (r == 0) r = Committed(m, m.commits.CheckpointIfDue());
    if (r != 0) {
        // The close reports the failure; what did not reach the player must not
        // look as if it had while the handle waits for its release.
        const auto at = M().staged.find({s.dir, s.name});
        // The entry may belong to another copy of the same name, as when Truncate stores a copy of
        // its own, hence the comparison of pointers. Erasing it does not destroy s, which the
        // caller still holds.
        if (at != M().staged.end() && at->second.get() == &s) M().staged.erase(at);
    }
    return r;
}

std::uint64_t AddHandle(Handle h) {
    const std::uint64_t id = M().next_handle++;
    M().handles.emplace(id, std::move(h));
    return id;
}

// ---- Operations

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    // Asks in order of freshness: the handle's host copy, then a copy staged under this path, then
    // the player. The player last, because a file being written may not be there yet or may have
    // its old size there.
    Mount& m = M();
    if (m.volume.gone()) return -EIO;
    if (fi != nullptr) {
        const auto it = m.handles.find(fi->fh);
        if (it != m.handles.end() && it->second.staged) {
            FillStaged(*st, *it->second.staged);
            return 0;
        }
    }
    const Split split = SplitPath(path);
    DirPath dir;
    // An error from ParentDir is not returned here: Resolve below meets the same path and gives
    // the answer.
    if (std::strcmp(path, "/") != 0 && ParentDir(split, dir) == 0) {
        if (const auto s = StagedAt(dir, split.name)) {
            FillStaged(*st, *s);
            return 0;
        }
    }
    Node node;
    if (const int r = m.volume.Resolve(path, node); r != 0) return r;
    Fill(*st, node.entry);
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    // Lists the player's entries first and then the staged files the player does not have yet. The
    // whole folder goes out in one call: offset 0 tells libfuse to do the paging itself.
    Mount& m = M();
    Node node;
    if (const int r = m.volume.Resolve(path, node); r != 0) return r;
    if (!node.is_directory()) return -ENOTDIR;
    const DirPath dir = node.path();
    const std::vector<velk_entry>* entries = nullptr;
    if (const int r = m.volume.List(dir, entries); r != 0) return r;
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    struct stat st {};
    for (const velk_entry& e : *entries) {
        Fill(st, e);
        filler(buf, Shown(e.name).c_str(), &st, 0, fuse_fill_dir_flags{});
    }
    for (const auto& [key, s] : m.staged) {
        if (key.first != dir) continue;
        const std::string& staged_name = key.second;
        // A staged file that replaces a stored one is already in the listing and must not appear
        // twice.
        const bool listed = std::any_of(entries->begin(), entries->end(),
                                        [&](const velk_entry& e) { return staged_name == e.name; });
        if (listed) continue;
        FillStaged(st, *s);
        filler(buf, Shown(key.second).c_str(), &st, 0, fuse_fill_dir_flags{});
    }
    return 0;
}

// Gives the host copy a writer works on, making and registering it when there is none. An existing
// file that is not truncated is fetched in full first, because a store sends the whole copy back.
// size matters only for that fetch.
int StageForWriting(const DirPath& dir, const std::string& name, bool existing, bool truncate,
                    std::int64_t size, std::shared_ptr<Staged>& out) {
    Mount& m = M();
    // Later writers share the first one's copy, so they see each other's writes and the file is
    // stored as one.
    if (auto s = StagedAt(dir, name)) {
        if (truncate && ftruncate(s->fd, 0) == 0) s->opened_empty = true;
        out = std::move(s);
        return 0;
    }
    std::shared_ptr<Staged> s = m.stage.Create(dir, name);
    if (!s) return -errno;
    if (existing && !truncate) {
        if (const int r = FetchInto(*s, dir, name, size); r != 0) return r;
    }
    // Truncating is a change even if no write follows; this mark makes the last Release store the
    // empty file.
    s->opened_empty = !existing || truncate;
    // Registered only after the fetch succeeded, so a failed open leaves no half-filled copy for
    // others to find.
    m.staged[{dir, name}] = s;
    out = std::move(s);
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    Mount& m = M();
    if (m.volume.gone()) return -EIO;
    const Split split = SplitPath(path);
    DirPath dir;
    if (const int r = ParentDir(split, dir); r != 0) return r;
    const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
    // A staged copy goes before the player, for readers too: a file just created may exist nowhere
    // else. entry then stays zero, which does no harm, as StageForWriting returns the existing
    // copy without using the size.
    std::shared_ptr<Staged> staged = StagedAt(dir, split.name);
    velk_entry entry{};
    if (!staged) {
        if (const int r = m.volume.Find(dir, split.name, entry); r != 0) return r;
        if ((entry.attribute & 0x10) != 0) return -EISDIR;
    }
    Handle h;
    h.dir = dir;
    h.name = split.name;
    if (writing) {
        if (m.read_only) return -EROFS;
        const bool truncate = (fi->flags & O_TRUNC) != 0;
        if (const int r = StageForWriting(dir, split.name, true, truncate, entry.size, staged);
            r != 0) {
            return r;
        }
    }
    if (staged) {
        // Counts readers of the copy as well as writers; the Release that brings it to 0 does the
        // final store.
        ++staged->opens;
        h.staged = staged;
    }
    fi->fh = AddHandle(std::move(h));
    return 0;
}

int Create(const char* path, mode_t, fuse_file_info* fi) {
    Mount& m = M();
    if (m.volume.gone()) return -EIO;
    if (m.read_only) return -EROFS;
    const Split split = SplitPath(path);
    // CheckNewName returns a positive errno value, while FUSE wants it negative.
    if (const int r = CheckNewName(split.name); r != 0) return -r;
    // SplitPath cut at the last slash, so one found here can only come from Unshown.
    if (split.name.find('/') != std::string::npos) return -EINVAL;
    DirPath dir;
    if (const int r = ParentDir(split, dir); r != 0) return r;
    velk_entry entry{};
    // Only -ENOENT means the name is free; any other error ends the call. An existing file is
    // emptied rather than refused.
    const int found = m.volume.Find(dir, split.name, entry);
    if (found != 0 && found != -ENOENT) return found;
    if (found == 0 && (entry.attribute & 0x10) != 0) return -EISDIR;
    std::shared_ptr<Staged> staged;
    if (const int r = StageForWriting(dir, split.name, found == 0, true, 0, staged); r != 0)
        return r;
    staged->opened_empty = true;  // even an empty new file is stored
    ++staged->opens;
    Handle h;
    h.dir = dir;
    h.name = split.name;
    h.staged = staged;
    fi->fh = AddHandle(std::move(h));
    return 0;
}

// Answers from the handle's cache, or refills it from offset. Sequential reads double the window:
// with reads of 128 KiB the first fetch is 128 KiB, the next, at 128 KiB, is 256 KiB and serves
// two reads, then 512 KiB, up to kMaxReadAhead. A read elsewhere drops the window back to its own
// size.
int ReadFromPlayer(Handle& h, char* buf, std::size_t size, off_t offset) {
    const auto end_of_cache = h.cache_at + static_cast<std::int64_t>(h.cache.size());
    // Covered when the whole range is cached, or when the cache reaches the file's end and the
    // read starts no later than that. With 100000 bytes cached to the end, a read at 100000
    // returns 0 without asking the player.
    const bool covered =
        offset >= h.cache_at && (offset + static_cast<std::int64_t>(size) <= end_of_cache ||
                                 (h.cache_ends_file && offset <= end_of_cache));
    if (!covered) {
        const bool sequential = offset == h.next;
        h.window = sequential ? std::min(std::max(h.window * 2, size), kMaxReadAhead) : size;
        // A request larger than kMaxReadAhead is still fetched whole.
        const std::size_t want = std::max(size, h.window);
        if (const int r = M().volume.Read(h.dir, h.name, offset, h.cache, want); r != 0) return r;
        h.cache_at = offset;
        h.cache_ends_file = h.cache.size() < want;
    }
    const std::int64_t from = offset - h.cache_at;
    // Clamped to 0 when the read starts at or past the end, which the reader takes as the end of
    // the file.
    const std::int64_t n = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(h.cache.size()) - from, 0, static_cast<std::int64_t>(size));
    std::memcpy(buf, h.cache.data() + from, static_cast<std::size_t>(n));
    h.next = offset + n;
    return static_cast<int>(n);
}

int Read(const char*, char* buf, std::size_t size, off_t offset, fuse_file_info* fi) {
    Mount& m = M();
    if (m.volume.gone()) return -EIO;
    const auto it = m.handles.find(fi->fh);
    if (it == m.handles.end()) return -EBADF;
    Handle& h = it->second;
    if (h.staged) {
        const ssize_t n = pread(h.staged->fd, buf, size, offset);
        return n < 0 ? -errno : static_cast<int>(n);
    }
    return ReadFromPlayer(h, buf, size, offset);
}

// Writes only to the host copy and marks it dirty; Flush or the last Release stores it. A handle
// without a host copy was opened for reading, hence -EBADF.
int Write(const char*, const char* buf, std::size_t size, off_t offset, fuse_file_info* fi) {
    Mount& m = M();
    if (m.volume.gone()) return -EIO;
    const auto it = m.handles.find(fi->fh);
    if (it == m.handles.end() || !it->second.staged) return -EBADF;
    Staged& s = *it->second.staged;
    const ssize_t n = pwrite(s.fd, buf, size, offset);
    if (n < 0) return -errno;
    s.dirty = true;
    return static_cast<int>(n);
}

// Runs at each close of a descriptor, and its result is what close returns, so a failed store
// reaches the program here. With duplicated descriptors it may run several times; once dirty is
// clear the later runs store nothing.
int Flush(const char*, fuse_file_info* fi) {
    Mount& m = M();
    const auto it = m.handles.find(fi->fh);
    if (it == m.handles.end() || !it->second.staged) return 0;
    return StoreIfDirty(*it->second.staged);
}

// The store only adds the file to the batch; the commit after it puts the batch on the player.
int Fsync(const char* path, int, fuse_file_info* fi) {
    if (const int r = Flush(path, fi); r != 0) return r;
    return Committed(M(), M().commits.Commit());
}

// Directory changes are in the batch as soon as they are made, so a commit alone is enough.
int FsyncDir(const char*, int, fuse_file_info*) {
    if (M().volume.gone()) return -EIO;
    return Committed(M(), M().commits.Commit());
}

int Release(const char*, fuse_file_info* fi) {
    Mount& m = M();
    const auto it = m.handles.find(fi->fh);
    if (it == m.handles.end()) return 0;
    // Holds the copy past the erase of the handle, which may have been its last other owner.
    std::shared_ptr<Staged> s = it->second.staged;
    m.handles.erase(it);
    if (!s || --s->opens > 0) return 0;
    StoreIfDirty(*s, true);  // close has reported the failures of written files
    // After an unlink or a rename onto this name, the entry may be gone or belong to a newer copy,
    // which must stay.
    const auto at = m.staged.find({s->dir, s->name});
    if (at != m.staged.end() && at->second == s) m.staged.erase(at);
    return 0;
}

// An open file is only resized in its host copy and stored by a later Flush or Release. A file not
// open for writing is fetched, resized and stored within this call.
int Truncate(const char* path, off_t size, fuse_file_info* fi) {
    Mount& m = M();
    if (m.volume.gone()) return -EIO;
    if (m.read_only) return -EROFS;
    std::shared_ptr<Staged> s;
    if (fi != nullptr) {
        const auto it = m.handles.find(fi->fh);
        if (it != m.handles.end()) s = it->second.staged;
    }
    const Split split = SplitPath(path);
    DirPath dir;
    if (!s) {
        if (const int r = ParentDir(split, dir); r != 0) return r;
        s = StagedAt(dir, split.name);
    }
    if (s) {
        if (ftruncate(s->fd, size) != 0) return -errno;
        s->dirty = true;
        return 0;
    }
    // Not open: change the stored file at once, through a host copy of its own.
    velk_entry entry{};
    if (const int r = m.volume.Find(dir, split.name, entry); r != 0) return r;
    if ((entry.attribute & 0x10) != 0) return -EISDIR;
    std::unique_ptr<Staged> copy = m.stage.Create(dir, split.name);
    if (!copy) return -errno;
    // Fetches only what survives: cutting 10 MB to 1 MB reads 1 MB, and a size of 0 reads nothing.
    // Growing reads the whole file, and ftruncate fills the rest with zeros.
    if (const int r = FetchInto(*copy, dir, split.name, std::min<std::int64_t>(size, entry.size));
        r != 0) {
        return r;
    }
    if (ftruncate(copy->fd, size) != 0) return -errno;
    copy->dirty = true;
    return StoreIfDirty(*copy);
}

// Does not call Changed itself: Operations wraps this call, RemoveDir, Unlink and Rename in
// Changing, which does.
int MakeDir(const char* path, mode_t) {
    Mount& m = M();
    if (m.read_only) return -EROFS;
    const Split split = SplitPath(path);
    DirPath dir;
    if (const int r = ParentDir(split, dir); r != 0) return r;
    return m.volume.MakeDirectory(dir, split.name);
}

int RemoveDir(const char* path) {
    Mount& m = M();
    if (m.read_only) return -EROFS;
    const Split split = SplitPath(path);
    DirPath dir;
    if (const int r = ParentDir(split, dir); r != 0) return r;
    return m.volume.RemoveDirectory(dir, split.name);
}

int Unlink(const char* path) {
    Mount& m = M();
    if (m.read_only) return -EROFS;
    const Split split = SplitPath(path);
    DirPath dir;
    if (const int r = ParentDir(split, dir); r != 0) return r;
    bool was_staged = false;
    if (const auto s = StagedAt(dir, split.name)) {
        // Open handles go on using the host copy, but the mark keeps it from being stored under
        // the removed name.
        s->unlinked = true;
        m.staged.erase({dir, split.name});
        was_staged = true;
    }
    const int r = m.volume.Unlink(dir, split.name);
    // A file that was only staged is not on the player, so its -ENOENT there still means the
    // unlink succeeded.
    return r == -ENOENT && was_staged ? 0 : r;
}

// The files open below a directory that moved follow it.
void RebaseOpenFiles(const DirPath& from, const DirPath& to) {
    Mount& m = M();
    const auto rebased = [&](const DirPath& dir) -> std::optional<DirPath> {
        if (!IsAtOrBelow(dir, from)) return std::nullopt;
        return Rebased(dir, from, to);
    };
    // Moved entries wait in a map of their own, so the walk over m.staged cannot meet them a
    // second time under their new keys.
    std::map<StageKey, std::shared_ptr<Staged>> kept;
    for (auto it = m.staged.begin(); it != m.staged.end();) {
        if (const auto moved = rebased(it->first.first)) {
            it->second->dir = *moved;
            kept[{*moved, it->first.second}] = it->second;
            it = m.staged.erase(it);
        } else {
            ++it;
        }
    }
    m.staged.insert(kept.begin(), kept.end());
    for (auto& [id, h] : m.handles) {
        if (const auto moved = rebased(h.dir)) h.dir = *moved;
    }
}

// Renames the file on the player, in the staged copies and in the open handles, whichever of them
// know it. A file just created may exist only as a host copy, so -ENOENT from the player is an
// error only when nothing is staged either.
int Rename(const char* from, const char* to, unsigned flags) {
    Mount& m = M();
    if (m.read_only) return -EROFS;
    if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    const Split a = SplitPath(from);
    const Split b = SplitPath(to);
    DirPath dir_a;
    DirPath dir_b;
    if (const int r = ParentDir(a, dir_a); r != 0) return r;
    if (const int r = ParentDir(b, dir_b); r != 0) return r;
    if (const int r = CheckNewName(b.name); r != 0) return -r;
    const bool replace = (flags & RENAME_NOREPLACE) == 0;

    std::shared_ptr<Staged> moving = StagedAt(dir_a, a.name);
    velk_entry stored{};
    const int on_player = m.volume.Find(dir_a, a.name, stored);
    if (on_player != 0 && on_player != -ENOENT) return on_player;
    // The player goes first: if it refuses, the staged copies and handles are still as they were.
    if (on_player == 0) {
        const int r = dir_a == dir_b ? m.volume.Rename(dir_a, a.name, b.name, replace)
                                     : m.volume.Move(dir_a, a.name, dir_b, b.name, replace);
        if (r != 0) return r;
    } else if (!moving) {
        return -ENOENT;
    }
    // The rename replaces the target, so a copy being written there must no longer be stored, or
    // it would overwrite the moved file.
    if (const auto replaced = StagedAt(dir_b, b.name); replaced && replaced != moving) {
        replaced->unlinked = true;
        m.staged.erase({dir_b, b.name});
    }
    if (moving) {
        if (b.name.find('/') != std::string::npos) return -EINVAL;
        m.staged.erase({dir_a, a.name});
        if (const int r = Stage::Rename(*moving, b.name); r != 0) return r;
        moving->dir = dir_b;
        m.staged[{dir_b, b.name}] = moving;
    }
    // Handles that read from the player look the file up by dir and name at each fetch, so they
    // need the new ones.
    for (auto& [id, h] : m.handles) {
        if (h.dir == dir_a && h.name == a.name) {
            h.dir = dir_b;
            h.name = b.name;
        }
    }
    // For a directory, the files open inside it move too. Renaming "A" to "B" in the root turns
    // the directory of an open "/A/x/song" from A, x into B, x.
    if (on_player == 0 && (stored.attribute & 0x10) != 0) {
        DirPath old_inside = dir_a;
        old_inside.push_back(a.name);
        DirPath new_inside = dir_b;
        new_inside.push_back(b.name);
        RebaseOpenFiles(old_inside, new_inside);
    }
    return 0;
}

// The player keeps no owners or permissions; asking for them is not an error.
int ChangeMode(const char*, mode_t, fuse_file_info*) {
    return M().volume.gone() ? -EIO : 0;
}
int ChangeOwner(const char*, uid_t, gid_t, fuse_file_info*) {
    return M().volume.gone() ? -EIO : 0;
}

// The modification time a utimensat asks for; false for UTIME_OMIT.
bool WantedTime(const timespec& t, std::int64_t& seconds) {
    if (t.tv_nsec == UTIME_OMIT) return false;
    seconds = t.tv_nsec == UTIME_NOW ? static_cast<std::int64_t>(std::time(nullptr)) : t.tv_sec;
    return true;
}

// A file still to be stored takes the time from its host copy into that store; a
// stored file's entry takes it at once (coalesced with the mount's commits), so a
// second rsync -a of the same folder finds nothing to copy.
int SetTimes(const char* path, const timespec tv[2], fuse_file_info* fi) {
    Mount& m = M();
    if (m.volume.gone()) return -EIO;
    if (std::strcmp(path, "/") == 0) return 0;  // the root has no entry to hold a time
    std::shared_ptr<Staged> s;
    if (fi != nullptr) {
        const auto it = m.handles.find(fi->fh);
        if (it != m.handles.end()) s = it->second.staged;
    }
    const Split split = SplitPath(path);
    DirPath dir;
    std::string name = split.name;
    // The copy's own dir and name are used, because they follow renames.
    if (s) {
        dir = s->dir;
        name = s->name;
    } else {
        if (const int r = ParentDir(split, dir); r != 0) return r;
        s = StagedAt(dir, name);
    }
    if (s) {
        if (futimens(s->fd, tv) != 0) return -errno;
        // With either flag set a store is still to come and takes the time along. After a Flush
        // both are clear, so the time must also be set on the player's entry below.
        if (s->dirty || s->opened_empty) return 0;
    }
    std::int64_t seconds = 0;
    if (!WantedTime(tv[1], seconds)) return 0;
    if (m.read_only) return -EROFS;
    bool changed = false;
    const int r = m.volume.SetTime(dir, name, seconds, changed);
    if (changed) m.commits.Changed();
    return r == -ENOENT && s ? 0 : r;  // a staged file not on the player yet
}

int StatFs(const char*, struct statvfs* out) {
    velk_volume v{};
    if (const int r = M().volume.Space(v); r != 0) return r;
    *out = {};
    // f_blocks and the free counts are in units of f_frsize, so both sizes are the player's block.
    out->f_bsize = static_cast<unsigned long>(v.block_bytes);
    out->f_frsize = static_cast<unsigned long>(v.block_bytes);
    out->f_blocks = static_cast<fsblkcnt_t>(v.total_blocks);
    out->f_bfree = static_cast<fsblkcnt_t>(v.free_blocks);
    // The same as f_bfree, as no space is held back for root.
    out->f_bavail = static_cast<fsblkcnt_t>(v.free_blocks);
    out->f_namemax = kMaxNameBytes;
    return 0;
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
    // Every answer comes from the mount's own listings, which follow every change
    // it makes; the kernel keeps nothing that could go stale.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Without this libfuse would rename an open file to a hidden name on unlink, and that name
    // would land on the player. Unlink copes with open copies through the unlinked mark instead.
    cfg->hard_remove = 1;
    // Fill and FillStaged leave st_ino at 0, so libfuse must number the files itself.
    cfg->use_ino = 0;
    // What Init returns becomes private_data for later calls, so it must be the same Mount for M()
    // to work.
    return Fuse().get_context()->private_data;
}

// Stores what is still staged and makes the last commit, once: ServeMount calls it on each
// of its ends, and Destroy as well, should FUSE end the file system first.
void Finish(Mount& mount) {
    if (mount.finished) return;
    mount.finished = true;
    // Stores through the volume directly, not through StoreIfDirty, which needs M() and so a
    // running request. Files opened empty are included because no Release will come for them now.
    for (auto& [key, s] : mount.staged) {
        if ((s->dirty || s->opened_empty) && !s->unlinked)
            mount.volume.Store(s->dir, s->name, s->path());
    }
    mount.handles.clear();
    mount.staged.clear();
    // Kept in the Mount because Destroy cannot return a result; ServeMount reports it at the end.
    mount.finish_result = mount.commits.Finish(mount.finish_error);
}

void Destroy(void* data) {
    Finish(*static_cast<Mount*>(data));
}

// A change the next commit takes, whatever the call's result: a failed call may have
// changed the tables in part.
template <auto Op>
struct Changing;
// Takes the signature from the operation itself, so that Call fits the same slot in
// fuse_operations.
template <typename... A, int (*Op)(A...)>
struct Changing<Op> {
    static int Call(A... a) {
        const int r = Op(a...);
        M().commits.Changed();
        return r;
    }
};

// Only the four directory operations are wrapped in Changing. StoreIfDirty and SetTimes call
// Changed themselves, and Create and Write touch just the host copy until a store.
fuse_operations Operations() {
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.fsync = Fsync;
    ops.fsyncdir = FsyncDir;
    ops.release = Release;
    ops.truncate = Truncate;
    ops.mkdir = Changing<MakeDir>::Call;
    ops.rmdir = Changing<RemoveDir>::Call;
    ops.unlink = Changing<Unlink>::Call;
    ops.rename = Changing<Rename>::Call;
    ops.chmod = ChangeMode;
    ops.chown = ChangeOwner;
    ops.utimens = SetTimes;
    ops.statfs = StatFs;
    ops.init = Init;
    ops.destroy = Destroy;
    return ops;
}

// The FUSE loop of one thread, with the mount's idle commits between the requests.
void Loop(fuse* fs, Mount& mount) {
    // Also the longest wait, so a signal that ends the loop between its check and the
    // poll is seen soon.
    constexpr int kLongestWaitMs = 500;
    fuse_session* se = Fuse().get_session(fs);
    const int fd = Fuse().session_fd(se);
    fuse_buf buf{};
    while (!Fuse().session_exited(se)) {
        const bool writing = !mount.staged.empty();
        // -1 while a file is staged or nothing waits, which gives the longest wait. With 120 ms to
        // go the poll waits 120, with 2001 it waits 500 and the next round asks again.
        const int due = mount.commits.WaitMs(writing);
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, due < 0 ? kLongestWaitMs : std::min(due, kLongestWaitMs));
        // An interrupted poll is not an error: the signal may have ended the session, which the
        // loop condition then sees.
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const int n = Fuse().session_receive_buf(se, &buf);
            if (n == -EINTR) continue;
            // 0 means the session has ended, as after an unmount from outside; a negative value is
            // an error.
            if (n <= 0) break;
            Fuse().session_process_buf(se, &buf);
        }
        // Looks at the staged files again, because the request just handled may have opened or
        // closed one. A player that is gone gets no further commit.
        if (!mount.volume.gone())
            Committed(mount, mount.commits.CommitIfIdle(!mount.staged.empty()));
    }
    // libfuse allocates this buffer at the first receive and reuses it, so it is freed once, after
    // the loop.
    std::free(buf.mem);
    Fuse().session_reset(se);
}

}  // namespace

// Runs the whole life of a mount and returns 0, or 1 with the reason in error. Once the commits
// have started, each way out calls Finish, so the batch and the journal are ended there and not
// left to the destructor.
int ServeMount(const MountOptions& options, const std::function<void()>& mounted,
               std::string& error) {
    // Must come first: Fuse() has its calls only after a successful load.
    if (!LoadFuse(error)) return 1;
    Mount mount;
    mount.read_only = options.read_only;
    mount.uid = getuid();
    mount.gid = getgid();
    velk_volume v{};
    if (mount.volume.Space(v) != 0) {
        error = "the player does not answer";
        return 1;
    }
    mount.block_bytes = v.block_bytes;
    if (!options.read_only && !mount.stage.Open(error)) return 1;
    CommitRule rule = DefaultCommitRule();
    rule.idle_seconds = options.commit_idle_seconds;
    // An empty journal path tells Start to keep no journal, as a read-only mount has nothing to
    // undo.
    if (!mount.commits.Start(options.read_only ? std::string() : options.journal_path,
                             options.journal_player, rule, error)) {
        return 1;
    }
    if (!options.read_only) {
        // A player that stops answering here is marked gone by the volume, and the
        // commit that follows says so.
        mount.commits.BeforeEachCommit([&mount] { mount.volume.OrderNewDirectories(); });
    }

    std::vector<std::string> words = {"velk",         "-o", "fsname=" + options.fsname, "-o",
                                      "subtype=velk", "-o", "default_permissions"};
    if (options.read_only) words.insert(words.end(), {"-o", "ro"});
    if (options.debug) words.emplace_back("-d");
    std::vector<char*> argv;
    argv.reserve(words.size());
    // argv points into the strings of words, so words must not change or go away while args is in
    // use.
    for (std::string& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

    const fuse_operations ops = Operations();
    fuse* fs = Fuse().new_fs(&args, &ops, sizeof ops, &mount);
    if (fs == nullptr) {
        Finish(mount);
        error = "cannot set up the FUSE file system (is fuse3 installed?)";
        return 1;
    }
    if (Fuse().mount(fs, options.mountpoint.c_str()) != 0) {
        Fuse().destroy(fs);
        Finish(mount);
        error = "cannot mount on '" + options.mountpoint +
                "' (it must be an existing empty folder; /dev/fuse and fusermount3 are needed)";
        return 1;
    }
    // FUSE sets its handlers only over the default ones, and the command line has its
    // own for cancelling transfers: without this a signal would never end the mount.
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) std::signal(sig, SIG_DFL);
    fuse_session* se = Fuse().get_session(fs);
    Fuse().set_signal_handlers(se);
    // The mount is in place, but no request is answered before Loop starts, so this callback must
    // not wait for anything under the mount point.
    if (mounted) mounted();
    // A signal ends the loop as an unmount does: both are a clean end, with a commit,
    // which a second signal does not cut short.
    Loop(fs, mount);
    Fuse().unmount(fs);
    // The signal handlers stay until this last commit is done. The Mount must also outlive destroy
    // below, which may call Destroy with it; Finish then returns at once.
    Finish(mount);
    Fuse().remove_signal_handlers(se);
    Fuse().destroy(fs);
    Fuse().opt_free_args(&args);
    if (mount.finish_result != 0) {
        error = mount.finish_error;
        return 1;
    }
    return 0;
}

}  // namespace velk::mount
