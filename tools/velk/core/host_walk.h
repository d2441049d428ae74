// The host side of put: the children of a host folder as put treats them, and the
// folders a walk has entered, so that a link cannot copy a folder twice or forever.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::cli {

struct HostChild {
    enum class Kind {
        Copy,        // a file or folder (a link to one when links are followed)
        FolderLink,  // a link to a folder, not followed
        Unreadable,  // stat failed (a dangling link too); error holds errno
    };
    std::string name;
    std::string path;
    Kind kind = Kind::Copy;
    struct stat st {};  // of the target, for a link
    int error = 0;
};

// True when the name holds a byte the player's Windows application cannot show in a
// name: one of <>:"/\|?* or a control byte.
bool WindowsCannotShow(std::string_view name);

class HostWalk {
  public:
    explicit HostWalk(bool follow_links) : follow_links_(follow_links) {}

    // The children of folder, "." and ".." left out, sorted by name so a folder lands the
    // same way whatever order the host keeps. false, errno set, when it cannot be read.
    bool List(const std::string& folder, std::vector<HostChild>& children) const;

    // Why the folder must not be copied now: it is one the walk stands in (a link leads
    // back into it) or one this command copied already. Empty when it may be entered.
    std::string WhyNotEnter(const struct stat& folder) const;
    void Enter(const struct stat& folder);
    void Leave(const struct stat& folder);

  private:
    using Id = std::pair<dev_t, ino_t>;
    bool follow_links_;
    std::set<Id> open_;    // the folders being copied, from the top down
    std::set<Id> copied_;  // every folder entered in this command
};

}  // namespace velk::cli
