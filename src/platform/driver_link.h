// The host's own player driver, used when the application attached nothing else:
// on Windows the USB driver's device link; on POSIX there is none (opening fails as
// with no player plugged in).
#pragma once

#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace velk::platform {

Handle OpenDriverLink(const char* name);
bool CloseDriverLink(Handle handle);
bool DriverBulkWrite(Handle handle, int pipe, std::span<const std::uint8_t> data,
                     std::uint32_t& count);
bool DriverBulkRead(Handle handle, int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count);
// A real 1 ms sleep.
void DriverSleep1ms();

}  // namespace velk::platform
