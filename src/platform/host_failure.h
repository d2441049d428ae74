// Failures of the host itself (its disk full, read-only or failing) while it keeps the
// player's image or the undo journal. What the command sees next follows from them, so
// they are what the user is told.
#pragma once

#include <string>

namespace velk::platform {

// Keeps the first failure since the last clear: what came after it followed from it.
void NoteHostFailure(const std::string& what, int code);
void ClearHostFailure();
// The noted failure, else the attached simulator's; "" when the host held. Valid until
// the next call.
const char* HostFailure();

}  // namespace velk::platform
