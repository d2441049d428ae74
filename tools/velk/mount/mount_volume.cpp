/*
 * Turns operations on paths into calls to a library that works on one current directory, and its
 * result codes into negative errno values. GoTo moves the library and records the position in
 * where_; Load keeps each directory's listing in listings_. A change checks its names first, goes
 * to the directory, calls the library, then forgets the listings it made stale, so that the next
 * Find reads the player again. made_ remembers the directories created here for
 * OrderNewDirectories. After Fail has set gone_, navigation and listing answer -EIO.
 */
#include "mount/mount_volume.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "core/meter.h"
#include "core/natural_order.h"
#include "mount/mount_names.h"
#include "wire/fat_layout.h"

namespace velk::mount {

namespace {

constexpr int kAnswerYes = 6;
constexpr int kAnswerNo = 7;
constexpr int kMaxClimb = 256;  // deeper than any tree the tables can hold

// Replacements are decided here, before the library is asked; while a store runs
// its question is answered Yes, at every other time No.
bool& AnswerYes() {
    static bool yes = false;
    return yes;
}

int Answer(void*, const char*, unsigned style) {
    if (style == 0) return 1;  // a notice: OK
    return AnswerYes() ? kAnswerYes : kAnswerNo;
}

// Sets the answer to Yes for one scope and back to No on every way out of it. It does not restore
// an earlier value, so a nested one would end the outer Yes early.
class YesWhileStoring {
  public:
    YesWhileStoring() { AnswerYes() = true; }
    ~YesWhileStoring() { AnswerYes() = false; }
    YesWhileStoring(const YesWhileStoring&) = delete;
    YesWhileStoring& operator=(const YesWhileStoring&) = delete;
};

// Load drops these two entries, which is why RemoveDirectory can take an empty listing to mean an
// empty directory.
bool IsLink(const velk_entry& e) {
    return std::strcmp(e.name, ".") == 0 || std::strcmp(e.name, "..") == 0;
}

bool IsDirectory(const velk_entry& e) {
    return (e.attribute & 0x10) != 0;
}

// The size a host file takes on the player. Pcm files grow from 504 to 512 bytes per started
// piece: 1000 host bytes make 2 pieces, so 1024 bytes.
std::int64_t ToStore(const std::string& name, std::int64_t host_size) {
    if (NameKindOf(name) != NameKind::Pcm) return host_size;
    return (host_size + 503) / 504 * 512;
}

// Rounds up and never gives less than 1, so an empty file still counts as one block. With
// 4096-byte blocks, 5000 bytes need 2.
std::int64_t BlocksFor(std::int64_t bytes, int block_bytes) {
    if (block_bytes <= 0) return 1;
    return std::max<std::int64_t>(1, (bytes + block_bytes - 1) / block_bytes);
}

}  // namespace

// The root itself counts as inside. Whole steps are compared, so a/b is below a but ab is not; the
// size test comes first because std::equal would otherwise read past a shorter path.
bool IsAtOrBelow(const DirPath& path, const DirPath& root) {
    return path.size() >= root.size() && std::equal(root.begin(), root.end(), path.begin());
}

// Requires path to be at or below from, or the iterator would run past the end. Moving a/b/c from
// a to x/y gives x/y/b/c.
DirPath Rebased(const DirPath& path, const DirPath& from, const DirPath& to) {
    DirPath moved = to;
    moved.insert(moved.end(), path.begin() + static_cast<std::ptrdiff_t>(from.size()), path.end());
    return moved;
}

DirPath Node::path() const {
    if (is_root) return dir;
    DirPath p = dir;
    p.push_back(entry.name);
    return p;
}

// Installs the answer before any operation of this object can raise a question. No context pointer
// is needed, since the answer lives in a static.
Volume::Volume() {
    velk_set_message_box(&Answer, nullptr);
}

// For failures after which the library's state cannot be relied on: the volume is marked gone, not
// just this one call failed.
int Volume::Fail() {
    gone_ = true;
    return -EIO;
}

// Brings the library to dir by the shortest way: up to the last shared directory, then down. From
// a/b/c to a/d that is two steps up and one down. On -ENOENT it stays in the deepest directory
// reached, and where_ still says so.
int Volume::GoTo(const DirPath& dir) {
    if (gone_) return -EIO;
    if (!where_known_) {
        // With the position unknown, climb until the library reports block 0, the root, and count
        // from there. The limit ends the loop if the climb never arrives.
        for (int i = 0; i < kMaxClimb && velk_current_directory() != 0; ++i) Change_Dir_Flash("..");
        if (velk_current_directory() != 0) return -EIO;
        where_.clear();
        where_known_ = true;
    }
    std::size_t common = 0;
    while (common < where_.size() && common < dir.size() && where_[common] == dir[common]) ++common;
    while (where_.size() > common) {
        Change_Dir_Flash("..");
        where_.pop_back();
        const auto it = listings_.find(where_);
        // The climb can be checked only where the parent's listing is cached; -1 means there is
        // nothing to compare with. A mismatch makes the next GoTo start again from the root.
        const int expected = it == listings_.end() ? -1 : it->second.block;
        if (expected >= 0 && velk_current_directory() != expected) {
            where_known_ = false;
            return -EIO;
        }
    }
    while (where_.size() < dir.size()) {
        Listing* here = nullptr;
        // Load calls GoTo in turn, but for the directory the library is already in, so that inner
        // call returns without moving.
        if (const int r = Load(where_, here); r != 0) return r;
        const std::string& name = dir[where_.size()];
        const auto e =
            std::find_if(here->entries.begin(), here->entries.end(),
                         [&](const velk_entry& x) { return IsDirectory(x) && name == x.name; });
        if (e == here->entries.end()) return -ENOENT;
        const int block = e->start_block;
        Change_Dir_Flash(name.c_str());
        // The block reached must be the one the entry named. Without this test a failed change of
        // directory would let later calls act on the wrong files.
        if (velk_current_directory() != block) {
            where_known_ = false;
            return -EIO;
        }
        where_.push_back(name);
    }
    return 0;
}

// Serves a listing from the cache or reads it, which moves the library to dir. The pointer goes
// into listings_, so it must not be used after that directory is forgotten; a cache hit moves
// nothing, so callers still need GoTo before they act.
int Volume::Load(const DirPath& dir, Listing*& out) {
    if (gone_) return -EIO;
    if (const auto it = listings_.find(dir); it != listings_.end()) {
        out = &it->second;
        return 0;
    }
    if (const int r = GoTo(dir); r != 0) return r;
    std::vector<velk_entry> all(kMaxEntries);
    const int n = velk_list_entries(all.data(), kMaxEntries);
    if (n < 0) return Fail();
    all.resize(static_cast<std::size_t>(std::min(n, kMaxEntries)));
    Listing listing;
    listing.block = static_cast<std::uint16_t>(velk_current_directory());
    for (const velk_entry& e : all) {
        if (!IsLink(e)) listing.entries.push_back(e);
    }
    out = &(listings_[dir] = std::move(listing));
    return 0;
}

int Volume::List(const DirPath& dir, const std::vector<velk_entry>*& out) {
    Listing* listing = nullptr;
    if (const int r = Load(dir, listing); r != 0) return r;
    out = &listing->entries;
    return 0;
}

int Volume::Find(const DirPath& dir, const std::string& name, velk_entry& out) {
    Listing* listing = nullptr;
    if (const int r = Load(dir, listing); r != 0) return r;
    // The first of that name: the one the library's operations act on.
    for (const velk_entry& e : listing->entries) {
        if (name == e.name) {
            out = e;
            return 0;
        }
    }
    return -ENOENT;
}

// Walks the path from the root one step at a time. Empty steps are skipped, so /a//b/ is the same
// as /a/b, and an empty path or / gives the root.
int Volume::Resolve(const std::string& mount_path, Node& out) {
    if (gone_) return -EIO;
    out = Node{};
    out.is_root = true;
    // The root has no entry of its own to read, so it is given the directory bit by hand.
    out.entry.attribute = 0x10;
    std::string_view rest(mount_path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view step = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (step.empty()) continue;
        if (!out.is_directory()) return -ENOTDIR;
        const DirPath dir = out.path();
        const std::string name = Unshown(step);
        // Measured after unescaping, because a slash in the player name takes four bytes in the
        // shown one.
        if (name.size() > kMaxNameBytes) return -ENAMETOOLONG;
        velk_entry e{};
        if (const int r = Find(dir, name, e); r != 0) return r;
        out.dir = dir;
        out.entry = e;
        out.is_root = false;
    }
    return 0;
}

// Fills out with up to length bytes from offset; a shorter read shrinks it to what was delivered.
// Only a result of -1 marks the volume gone, the other failures concern this file alone.
int Volume::Read(const DirPath& dir, const std::string& name, std::int64_t offset,
                 std::vector<std::uint8_t>& out, std::size_t length) {
    if (const int r = GoTo(dir); r != 0) return r;
    out.resize(length);
    const int n = velk_read_range(name.c_str(), offset, out.data(), static_cast<int>(length));
    // A failed read leaves nothing behind that a later read could take for the data.
    if (n < 0) out.clear();
    if (n == -1) return Fail();
    if (n == -2) return -ENOENT;
    if (n == -4) return -EISDIR;
    if (n < 0) return -EIO;
    out.resize(static_cast<std::size_t>(n));
    cli::meter::ReadBack(static_cast<std::uint64_t>(n));
    return 0;
}

// Stores into where_, so the caller must have called GoTo first. The library takes the name from
// the host path, so the host file carries the wanted name during the call and is renamed back
// afterwards. A result of 0 is not enough: the entry must also turn up in a fresh listing.
int Volume::StoreAs(const std::string& name, const std::string& host_path) {
    namespace fs = std::filesystem;
    const fs::path original(host_path);
    const fs::path as = original.parent_path() / name;
    std::error_code ec;
    if (as != original) fs::rename(original, as, ec);
    if (ec) return -EIO;
    int r = 0;
    {
        YesWhileStoring yes;
        r = Write_A_File_To_Flash(nullptr, as.c_str());
    }
    if (as != original) fs::rename(as, original, ec);
    Forget(where_);
    if (r == -3 || r == -5) return -ENOSPC;
    if (r != 0) return -EIO;
    velk_entry stored{};
    const int found = Find(where_, name, stored);
    if (found == -ENOENT) return -ENOSPC;  // no chain could be had: the table is full
    if (found == 0) cli::meter::Stored(static_cast<std::uint64_t>(stored.stored_size));
    return found;
}

// Stores a host file under name, replacing a file but never a directory. The old file is kept
// until the new one is stored whenever both fit; otherwise it is replaced in place.
int Volume::Store(const DirPath& dir, const std::string& name, const std::string& host_path) {
    if (const int r = CheckNewName(name); r != 0) return -r;
    if (name.find('/') != std::string::npos) return -EINVAL;  // no host file can carry it
    Listing* listing = nullptr;
    if (const int r = Load(dir, listing); r != 0) return r;
    if (const int r = GoTo(dir); r != 0) return r;
    velk_entry existing{};
    const int had = Find(dir, name, existing);
    if (had != 0 && had != -ENOENT) return had;
    if (had == 0 && IsDirectory(existing)) return -EISDIR;

    struct stat st {};
    if (stat(host_path.c_str(), &st) != 0) return -EIO;
    velk_volume space{};
    if (const int r = Space(space); r != 0) return r;
    const std::int64_t need = BlocksFor(ToStore(name, st.st_size), space.block_bytes);
    if (ToStore(name, st.st_size) > INT32_MAX) return -EFBIG;

    // The library cuts names of 117 bytes on storing and deletes a file it replaces
    // before the new one is written; both are avoided by storing under an interim
    // name first, when there is room for both at once.
    const bool long_name = name.size() >= kMaxNameBytes;
    if (had == 0 || long_name) {
        if (space.free_blocks >= need) {
            Listing* here = nullptr;
            if (const int r = Load(dir, here); r != 0) return r;
            // The interim name must differ from every entry here, or this store would itself
            // replace a file.
            const std::string interim = InterimName(name, [&](const std::string& candidate) {
                return std::any_of(here->entries.begin(), here->entries.end(),
                                   [&](const velk_entry& e) { return candidate == e.name; });
            });
            const int r = StoreAs(interim, host_path);
            if (r == 0) {
                // The old file goes only now that the new one is complete, and it must go before
                // the rename can take its name.
                if (had == 0 && del_file_Flash(name.c_str()) != 1) return -EIO;
                const int renamed = ReName_Flash(interim.c_str(), name.c_str());
                Forget(dir);
                return renamed == 1 ? 0 : -EIO;
            }
            if (r != -ENOSPC) return r;
        }
        // In place, the old file's blocks count as free too. With 3 free, 4 in the old file and 6
        // needed, both do not fit together, but 7 is enough to go on. A name of full length cannot
        // go this way, as the library would cut it.
        if (long_name || space.free_blocks + existing.blocks < need) return -ENOSPC;
    } else if (space.free_blocks < need) {
        return -ENOSPC;
    }
    return StoreAs(name, host_path);
}

int Volume::MakeDirectory(const DirPath& dir, const std::string& name) {
    if (const int r = CheckNewName(name); r != 0) return -r;
    velk_entry existing{};
    const int had = Find(dir, name, existing);
    if (had == 0) return -EEXIST;
    if (had != -ENOENT) return had;
    if (const int r = GoTo(dir); r != 0) return r;
    const int r = Make_Dir_Flash(name.c_str());
    if (r == 1) cli::meter::DirectoryMade(name);
    Forget(dir);
    if (r == -1 || r == -5) return -ENOSPC;
    const int found = Find(dir, name, existing);
    // The fresh listing decides. A directory missing after a reported success is an I/O error;
    // missing after another result, it is taken as lack of space.
    if (found == -ENOENT) return r == 1 ? -EIO : -ENOSPC;
    if (found == 0) {
        DirPath made = dir;
        made.push_back(name);
        made_.insert(std::move(made));
    }
    return found;
}

int Volume::RemoveDirectory(const DirPath& dir, const std::string& name) {
    velk_entry e{};
    if (const int r = Find(dir, name, e); r != 0) return r;
    if (!IsDirectory(e)) return -ENOTDIR;
    DirPath inside = dir;
    inside.push_back(name);
    const std::vector<velk_entry>* entries = nullptr;
    if (const int r = List(inside, entries); r != 0) return r;
    if (!entries->empty()) return -ENOTEMPTY;
    // Listing the inside may have moved the library into the directory, so step back out before
    // deleting it.
    if (const int r = GoTo(dir); r != 0) return r;
    del_file_Flash(name.c_str());
    cli::meter::EntriesChanged(true);
    // Otherwise a new directory of the same name would be served this old listing.
    Forget(inside);
    Forget(dir);
    const int still = Find(dir, name, e);
    if (still == -ENOENT) made_.erase(inside);
    return still == -ENOENT ? 0 : still == 0 ? -EIO : still;
}

int Volume::Unlink(const DirPath& dir, const std::string& name) {
    velk_entry e{};
    if (const int r = Find(dir, name, e); r != 0) return r;
    if (IsDirectory(e)) return -EISDIR;
    if (const int r = GoTo(dir); r != 0) return r;
    const std::uint16_t deleted = e.start_block;
    del_file_Flash(name.c_str());
    cli::meter::EntriesChanged(true);
    Forget(dir);
    const int still = Find(dir, name, e);
    // Names can occur twice. If the first of two entries named a is deleted, Find returns the
    // second, whose start block differs, and that is success; the same start block means the file
    // is still there.
    if (still == -ENOENT || (still == 0 && e.start_block != deleted)) return 0;
    return still == 0 ? -EIO : still;
}

// Renames within one directory. Asking for the same name succeeds, but only after the source has
// been found. With replace, an existing target is removed first and must be of the same kind; a
// directory must also be empty.
int Volume::Rename(const DirPath& dir, const std::string& from, const std::string& to,
                   bool replace) {
    velk_entry source{};
    if (const int r = Find(dir, from, source); r != 0) return r;
    if (from == to) return 0;
    if (const int r = CheckNewName(to); r != 0) return -r;
    velk_entry target{};
    const int had = Find(dir, to, target);
    if (had != 0 && had != -ENOENT) return had;
    if (had == 0) {
        if (!replace) return -EEXIST;
        if (IsDirectory(source) && !IsDirectory(target)) return -ENOTDIR;
        if (!IsDirectory(source) && IsDirectory(target)) return -EISDIR;
        const int r = IsDirectory(target) ? RemoveDirectory(dir, to) : Unlink(dir, to);
        if (r != 0) return r;
    }
    // Also takes where_ out of the directory being renamed, so that it holds no step with the old
    // name.
    if (const int r = GoTo(dir); r != 0) return r;
    const int renamed = ReName_Flash(from.c_str(), to.c_str());
    if (renamed == 1) cli::meter::EntriesChanged(false);
    DirPath old_inside = dir;
    old_inside.push_back(from);
    // Listings below the old name are kept under paths that no longer exist.
    std::erase_if(listings_, [&](const auto& item) { return IsAtOrBelow(item.first, old_inside); });
    Forget(dir);
    if (renamed != 1) return -EIO;
    if (IsDirectory(source)) {
        DirPath new_inside = dir;
        new_inside.push_back(to);
        Renamed(old_inside, new_inside);
    }
    return 0;
}

int Volume::SetTime(const DirPath& dir, const std::string& name, std::int64_t seconds,
                    bool& changed) {
    changed = false;
    velk_entry e{};
    if (const int r = Find(dir, name, e); r != 0) return r;
    // Times are compared in steps of two seconds: 1001 becomes 1000, and if the entry already has
    // 1000 nothing is written and changed stays false. Negative times go on to the library.
    if (seconds >= 0 && e.write_time == seconds - seconds % 2) return 0;
    if (const int r = GoTo(dir); r != 0) return r;
    const int r = velk_set_entry_time(name.c_str(), seconds);
    if (r == VELK_TIME_SET) {
        changed = true;
        cli::meter::EntriesChanged(false);
        Forget(dir);
        return 0;
    }
    if (r == VELK_TIME_NO_ENTRY) return -ENOENT;
    if (r == VELK_TIME_BAD_ARGUMENT) return -EINVAL;
    return Fail();
}

int Volume::Move(const DirPath& from_dir, const std::string& from, const DirPath& to_dir,
                 const std::string& to, bool replace) {
    velk_entry source{};
    if (const int r = Find(from_dir, from, source); r != 0) return r;
    if (const int r = CheckNewName(to); r != 0) return -r;
    DirPath old_inside = from_dir;
    old_inside.push_back(from);
    // Moving a into a or a/b would make a directory its own descendant.
    if (IsDirectory(source) && IsAtOrBelow(to_dir, old_inside)) return -EINVAL;
    velk_entry target{};
    const int had = Find(to_dir, to, target);
    if (had != 0 && had != -ENOENT) return had;
    if (had == 0) {
        if (!replace) return -EEXIST;
        if (IsDirectory(source) && !IsDirectory(target)) return -ENOTDIR;
        if (!IsDirectory(source) && IsDirectory(target)) return -EISDIR;
        const int r = IsDirectory(target) ? RemoveDirectory(to_dir, to) : Unlink(to_dir, to);
        if (r != 0) return r;
    }
    Listing* into = nullptr;
    if (const int r = Load(to_dir, into); r != 0) return r;
    // The target is passed to the library by block, and the source by name in the current
    // directory. The block is therefore read first, and going to from_dir comes last before the
    // move.
    const int block = into->block;
    if (const int r = GoTo(from_dir); r != 0) return r;
    const int moved = velk_move_entry(from.c_str(), block, to.c_str());
    if (moved == VELK_MOVED) {
        cli::meter::EntriesChanged(false);
        cli::meter::TableChanged(block);
        if (IsDirectory(source)) cli::meter::TableChanged(source.start_block);
    }
    // Done whatever the result was, so that no cached listing outlives an attempt that may have
    // changed the tables.
    std::erase_if(listings_, [&](const auto& item) { return IsAtOrBelow(item.first, old_inside); });
    Forget(from_dir);
    Forget(to_dir);
    if (moved == VELK_MOVED && IsDirectory(source)) {
        DirPath new_inside = to_dir;
        new_inside.push_back(to);
        Renamed(old_inside, new_inside);
    }
    switch (moved) {
        case VELK_MOVED:
            return 0;
        case VELK_MOVE_NAME_TAKEN:
            return -EEXIST;
        case VELK_MOVE_NO_SLOT:
            return -ENOSPC;
        case VELK_MOVE_NOT_FOUND:
            return -ENOENT;
        case VELK_MOVE_INTO_ITSELF:
        case VELK_MOVE_BAD_NAME:
            return -EINVAL;
        default:
            return -EIO;
    }
}

// Keeps made_ in step with a renamed or moved directory, including those below it: with a now
// called c, the entries a and a/b become c and c/b. The new paths are inserted after the loop so
// that it does not meet them itself.
void Volume::Renamed(const DirPath& from, const DirPath& to) {
    std::vector<DirPath> moved;
    for (auto it = made_.begin(); it != made_.end();) {
        if (!IsAtOrBelow(*it, from)) {
            ++it;
            continue;
        }
        moved.push_back(Rebased(*it, from, to));
        it = made_.erase(it);
    }
    made_.insert(moved.begin(), moved.end());
}

// Sorts the entries of each directory in made_ and stops at the first error. The paths stay in
// made_, so a later call looks at them again and also orders what was added since.
int Volume::OrderNewDirectories() {
    for (const DirPath& dir : made_) {
        Listing* listing = nullptr;
        if (const int r = Load(dir, listing); r != 0) return r;
        // A copy, because the listing's own order is needed for the comparison and names points
        // into this vector until the library call is over.
        std::vector<velk_entry> order = listing->entries;
        std::stable_sort(order.begin(), order.end(), [](const velk_entry& a, const velk_entry& b) {
            return cli::NaturalLess(a.name, b.name);
        });
        const bool same = std::equal(order.begin(), order.end(), listing->entries.begin(),
                                     [](const velk_entry& a, const velk_entry& b) {
                                         return a.start_block == b.start_block &&
                                                std::strcmp(a.name, b.name) == 0;
                                     });
        // Already in order, so the player is not written to.
        if (same) continue;
        std::vector<const char*> names;
        names.reserve(order.size());
        for (const velk_entry& e : order) names.push_back(e.name);
        if (const int r = GoTo(dir); r != 0) return r;
        const int r = velk_reorder_directory(names.data(), static_cast<int>(names.size()));
        Forget(dir);
        // A mismatch is no error: the directory keeps its order and the loop goes on. Other
        // failures mark the volume gone.
        if (r == VELK_REORDER_DONE) {
            cli::meter::EntriesChanged(false);
        } else if (r != VELK_REORDER_MISMATCH) {
            return Fail();
        }
    }
    return 0;
}

// Asked of the library each time and not cached, so Store decides on the current free space.
int Volume::Space(velk_volume& out) {
    if (gone_) return -EIO;
    if (velk_volume_info(&out) != 1) return Fail();
    return 0;
}

}  // namespace velk::mount
