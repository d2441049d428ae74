// The last link failure, kept for the application to show (velk_last_link_error).
#include <string>
#include <utility>

#include "platform/usb.h"

namespace velk::platform {

namespace {

std::string& LastError() {
    static std::string text;
    return text;
}

}  // namespace

const char* LastLinkError() {
    return LastError().c_str();
}

void SetLastLinkError(std::string text) {
    LastError() = std::move(text);
}

void ClearLastLinkError() {
    LastError().clear();
}

#if defined(_WIN32)
// On Windows the player's own driver is the link; there is no user-space USB layer to list.
int ListUsbPlayers(std::span<velk_usb_device>) {
    SetLastLinkError(
        "listing USB devices is not available on Windows; the player's driver is the link");
    return -1;
}
#endif

}  // namespace velk::platform
