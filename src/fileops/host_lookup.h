// Finding a file or folder in its host folder's listing, as the writers do.
#pragma once

#include <string_view>

#include "fileops/names.h"
#include "platform/platform.h"

namespace velk {

// The first entry of the listing of parts.folder whose whole name is parts.name;
// false when the folder cannot be listed or holds no such entry.
bool FindHostEntry(const HostPathParts& parts, platform::HostEntry& found);

// The path of name inside folder, with one separator between them.
std::string JoinHostPath(std::string_view folder, std::string_view name);

}  // namespace velk
