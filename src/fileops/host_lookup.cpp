/*
 * Leaves the listing search to the platform layer and joins paths; an empty folder gets no
 * separator, so the name stays relative.
 */
#include "fileops/host_lookup.h"

namespace velk {

bool FindHostEntry(const HostPathParts& parts, platform::HostEntry& found) {
    return platform::FindHostFolderEntry(parts.folder, parts.name, found);
}

std::string JoinHostPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && path.back() != platform::kPathSeparator) path += platform::kPathSeparator;
    path += name;
    return path;
}

}  // namespace velk
