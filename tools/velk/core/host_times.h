// The player's dates on host files, as cp -p keeps them.
#pragma once

#include <cstdint>
#include <string>

namespace velk::cli {

// Sets the modification time of the host file or folder at path (relative to the current
// folder) to write_time, seconds since 1970 UTC as the player's entries give them; the
// access time is left alone. Nothing for -1 (a date the player could not represent). false
// when the host refused, with errno set.
bool SetHostTime(const std::string& path, std::int32_t write_time);

}  // namespace velk::cli
