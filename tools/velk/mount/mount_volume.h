// The player as the mount serves it: its tree by path, the library's current
// directory moved only as far as each call needs, and the changes the file system
// calls make. The mount holds the player alone, so a directory's listing is kept
// until the mount itself changes that directory.
//
// Every call returns 0 or a negative errno. Once the player stops answering, every
// call gives -EIO at once.
#pragma once

#include <velk/velk.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velk::mount {

// A directory's place: the player names from the root down.
using DirPath = std::vector<std::string>;

// Whether path is root itself or lies below it.
bool IsAtOrBelow(const DirPath& path, const DirPath& root);
// A path at or below from, as it reads once from has become to.
DirPath Rebased(const DirPath& path, const DirPath& from, const DirPath& to);

struct Node {
    DirPath dir;         // the directory holding the entry (the root: its own path)
    velk_entry entry{};  // for the root: a directory entry with start block 0
    bool is_root = false;
    bool is_directory() const { return (entry.attribute & 0x10) != 0; }
    std::string name() const { return entry.name; }
    DirPath path() const;  // the entry's own path, for a directory
};

class Volume {
  public:
    Volume();

    bool gone() const { return gone_; }
    // The player's tables are no longer what the mount holds (a commit failed).
    void MarkGone() { gone_ = true; }

    // The entry a mount path (shown names, '/'-separated) names.
    int Resolve(const std::string& mount_path, Node& out);
    // The listed entries of a directory, "." and ".." left out.
    int List(const DirPath& dir, const std::vector<velk_entry>*& out);
    int Find(const DirPath& dir, const std::string& name, velk_entry& out);

    int Read(const DirPath& dir, const std::string& name, std::int64_t offset,
             std::vector<std::uint8_t>& out, std::size_t length);

    // Stores the host file at host_path (named like the entry, in a folder of its own)
    // as name in dir, replacing a file of that name only once the new one is safe.
    int Store(const DirPath& dir, const std::string& name, const std::string& host_path);

    int MakeDirectory(const DirPath& dir, const std::string& name);
    int RemoveDirectory(const DirPath& dir, const std::string& name);
    int Unlink(const DirPath& dir, const std::string& name);
    // Inside one directory; replace tells whether an existing target may go.
    int Rename(const DirPath& dir, const std::string& from, const std::string& to, bool replace);
    // Into another directory, by the directory tables alone (no data is copied); -EINVAL
    // for a directory into itself or below it.
    int Move(const DirPath& from_dir, const std::string& from, const DirPath& to_dir,
             const std::string& to, bool replace);

    int Space(velk_volume& out);

    // The entry's modification time, in the player's 2-second steps; changed tells
    // whether the table was changed (not for the time it holds already).
    int SetTime(const DirPath& dir, const std::string& name, std::int64_t seconds, bool& changed);

    // Puts each directory made since the mount began in natural order, as put stores a
    // folder, so that a folder copied in plays in order; directories that were there
    // before keep the order they have (a user may have sorted them by track). Runs
    // before each commit, inside the batch.
    int OrderNewDirectories();

  private:
    struct Listing {
        std::uint16_t block = 0;
        std::vector<velk_entry> entries;
    };
    // The library's current directory moved to dir (every directory on the way
    // listed); -EIO when the player does not follow.
    int GoTo(const DirPath& dir);
    int Load(const DirPath& dir, Listing*& out);
    void Forget(const DirPath& dir) { listings_.erase(dir); }
    int Fail();  // the player stopped answering
    int StoreAs(const std::string& name, const std::string& host_path);

    // A directory's path changed (a rename or a move): what is kept under it follows.
    void Renamed(const DirPath& from, const DirPath& to);

    std::map<DirPath, Listing> listings_;
    std::set<DirPath> made_;  // directories made since the mount began
    DirPath where_;           // the library's current directory
    bool where_known_ = true;
    bool gone_ = false;
};

}  // namespace velk::mount
