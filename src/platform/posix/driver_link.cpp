// POSIX hosts have no player driver of their own: the player is reached only through
// what the application attaches (a simulated image or a USB device).
#include <chrono>
#include <thread>

#include "platform/driver_link.h"

namespace velk::platform {

Handle OpenDriverLink(const char*) {
    return kInvalidHandle;
}

bool CloseDriverLink(Handle) {
    return false;
}

bool DriverBulkWrite(Handle, int, std::span<const std::uint8_t>, std::uint32_t&) {
    return false;
}

bool DriverBulkRead(Handle, int, std::span<std::uint8_t>, std::uint32_t&) {
    return false;
}

void DriverSleep1ms() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace velk::platform
