#include "fileops/host_lookup.h"

#include <vector>

namespace velk {

bool FindHostEntry(const HostPathParts& parts, platform::HostEntry& found) {
    std::vector<platform::HostEntry> entries;
    if (!platform::ListHostFolder(parts.folder, entries)) return false;
    for (auto& entry : entries) {
        if (entry.name == parts.name) {
            found = std::move(entry);
            return true;
        }
    }
    return false;
}

std::string JoinHostPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && path.back() != platform::kPathSeparator) path += platform::kPathSeparator;
    path += name;
    return path;
}

}  // namespace velk
