/*
 * Lists host folders in a fixed order, sorting out children that cannot be read or are unfollowed
 * folder links, and remembers entered folders by device and inode, so other paths to one are
 * recognised. WhyNotEnter has to be asked before Enter, which records the folder in both sets and
 * so makes it refused.
 */
#include "core/host_walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace velk::cli {

bool WindowsCannotShow(std::string_view name) {
    constexpr std::string_view kForbidden = "<>:\"/\\|?*";
    return std::any_of(name.begin(), name.end(), [&](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would pass for a control
        // byte.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || kForbidden.find(c) != std::string_view::npos;
    });
}

bool HostWalk::List(const std::string& folder, std::vector<HostChild>& children) const {
    children.clear();
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
        if (!dir) return false;
        while (const dirent* d = readdir(dir.get())) {
            const std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            HostChild child;
            child.name = name;
            // For "/" the prefix is empty, giving "/etc" and not "//etc".
            child.path = folder == "/" ? std::string() : folder;
            child.path += '/';
            child.path += name;
            children.push_back(std::move(child));
        }
    }
    std::sort(children.begin(), children.end(),
              [](const HostChild& a, const HostChild& b) { return a.name < b.name; });
    for (HostChild& child : children) {
        struct stat own {};
        // A dangling link passes lstat and fails stat, leaving ENOENT in errno.
        if (lstat(child.path.c_str(), &own) != 0 || stat(child.path.c_str(), &child.st) != 0) {
            child.kind = HostChild::Kind::Unreadable;
            child.error = errno;
        } else if (S_ISLNK(own.st_mode) && S_ISDIR(child.st.st_mode) && !follow_links_) {
            child.kind = HostChild::Kind::FolderLink;
        }
    }
    return true;
}

std::string HostWalk::WhyNotEnter(const struct stat& folder) const {
    const Id id{folder.st_dev, folder.st_ino};
    // Tested first: an open folder is in copied_ too.
    if (open_.count(id) != 0) return "leads back into a folder being copied (a loop)";
    if (copied_.count(id) != 0) return "is a folder this command copied already";
    return {};
}

void HostWalk::Enter(const struct stat& folder) {
    open_.insert({folder.st_dev, folder.st_ino});
    copied_.insert({folder.st_dev, folder.st_ino});
}

void HostWalk::Leave(const struct stat& folder) {
    // The id stays in copied_, so a second path to the folder is still refused.
    open_.erase({folder.st_dev, folder.st_ino});
}

}  // namespace velk::cli
