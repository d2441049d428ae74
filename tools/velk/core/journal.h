// The undo journal around the commands that change the player: a command cut short
// (a player unplugged, a battery gone) is rolled back, the next time velk reaches the
// player if not at once, so it either happened whole or not at all.
#pragma once

#include <functional>
#include <string>

#include "core/device.h"

namespace velk::cli {

// IMAGE.journal beside an image; for a USB player under $XDG_STATE_HOME/velk (or
// ~/.local/state/velk).
std::string JournalPathFor(const DeviceChoice& device);

// Called once the player is open: rolls back what an earlier command left unfinished
// (saying so on stderr) and, inside a Journaled command, starts its journal.
void OnPlayerOpened(const DeviceChoice& device);

// The command run inside a journal; exit 1 with the reason when a transfer failed.
std::function<int()> Journaled(std::function<int()> command);

}  // namespace velk::cli
