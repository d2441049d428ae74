// A replacement on the player: the library deletes the old file before it copies the new
// one, so a checkpoint goes just before the copy, and a copy that is cancelled or fails
// rolls back to it, keeping the old file as a cut at that point would.
#pragma once

#include <string>

#include "core/cli_core.h"

namespace velk::cli {

// Just before the copy that replaces an entry (nothing when replacing is false).
void BeforeReplacing(bool replacing);

// The copy that replaced old_path was cancelled: rolls back and says what became of the
// old file. The command ends after it.
void ReplacementCancelled(const Globals& globals, const std::string& old_path);

// The copy that replaced old_path failed: rolls back and begins the journal again, so the
// command goes on. Gives what to add to the failure's message; throws Lost when the
// command cannot go on (the rollback unfinished, or no journal to go on under).
std::string ReplacementFailed(const std::string& old_path);

}  // namespace velk::cli
