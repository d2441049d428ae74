// The whole of the player's tree at once, for the checks a command makes before it
// changes anything: how deep a tree goes, and which entries share a chain.
#pragma once

#include <cstdint>
#include <vector>

#include "core/player.h"

namespace velk::cli {

struct TreeEntry {
    PlayerPath path;
    std::uint16_t start_block = 0;
    std::uint32_t size = 0;
    bool directory = false;
};

// Every entry below the root but the link entries. A directory deeper than
// VELK_MAX_DEPTH is listed, not entered; so is one that leads back onto its own path
// or one entered already. The navigator is left at the root.
std::vector<TreeEntry> ScanTree(Navigator& nav);

// Throws Failure when deleting path (and what is below it) would go deeper than the
// walks go, or would release a chain an entry outside it also uses.
void CheckDeletable(const std::vector<TreeEntry>& tree, const PlayerPath& path);

// Throws Failure when another entry of the file's own directory uses its chain. It costs
// no table read beyond the lookup's.
void CheckFileDeletable(const Located& file);

}  // namespace velk::cli
