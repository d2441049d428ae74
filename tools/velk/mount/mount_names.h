// Names as the mount shows them, and the rules for names it is asked to create.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/interim_name.h"
#include "wire/name_kind.h"
#include "wire/stored_name.h"

namespace velk::mount {

inline constexpr std::size_t kMaxNameBytes = kFdtNameBytes;

// A player name as one path step: '/' becomes \x2F, and a backslash that would
// read as one of the two escapes becomes \x5C. Every other byte stays as it is, so
// ordinary names (backslashes included) look the same on both sides.
std::string Shown(std::string_view player_name);
// The player name a shown name stands for.
std::string Unshown(std::string_view shown);

// The errno for a new name (0 when the player can hold it): ENAMETOOLONG beyond 117
// bytes; EINVAL for a name that would read back as another (first byte 0x05, which
// stands for 0xE5: wire/stored_name.h).
int CheckNewName(std::string_view player_name);

// A name to store a file under for a moment (core/interim_name.h).
using cli::InterimCandidate;
using cli::InterimName;

}  // namespace velk::mount
