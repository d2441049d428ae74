// How many files and bytes a command of many files has before it, for the overall
// progress; counted only when the progress is shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/player.h"

namespace velk::cli {

struct Census {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool many() const { return files > 1; }
};

// The regular files below the host paths, as put takes them (names beginning with '.'
// left out); what cannot be read counts as nothing.
Census CountHostFiles(const std::vector<std::string>& paths);

// The files below the player paths (each a path itself, no pattern). The navigator is
// left at the root.
Census CountPlayerFiles(Navigator& nav, const std::vector<PlayerPath>& paths);

}  // namespace velk::cli
