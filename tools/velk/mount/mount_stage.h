// The host copies of the files open for writing: one folder per file under a private
// folder in $TMPDIR, the file named as on the player, because the library's write
// path finds a host file by its name in its folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mount/mount_volume.h"

namespace velk::mount {

struct Staged {
    DirPath dir;
    std::string name;
    std::string folder;
    int fd = -1;
    int opens = 0;
    bool dirty = false;  // written to since it was last stored
    // Made or emptied by its open alone. A shell's redirection closes a duplicate
    // of the descriptor before the first write; storing then would put an empty
    // file in the place of the old one. Such a file is stored at its release.
    bool opened_empty = false;
    bool unlinked = false;  // removed while open: nothing to store
    std::string path() const { return folder + "/" + name; }
    ~Staged();
};

class Stage {
  public:
    Stage() = default;
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Makes the private folder; false with the reason in error.
    bool Open(std::string& error);

    // An empty host copy; nullptr with errno set when the host refuses.
    std::unique_ptr<Staged> Create(const DirPath& dir, const std::string& name);
    // Gives the host copy a new name in its folder; 0 or a negative errno.
    static int Rename(Staged& staged, const std::string& name);

  private:
    std::string root_;
    std::uint64_t next_ = 0;
};

}  // namespace velk::mount
