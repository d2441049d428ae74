// On Windows the player's own driver is the link (driver_link.cpp); there is no
// user-space USB layer to attach.
#include "platform/attach.h"
#include "platform/usb.h"

namespace velk::platform {

int AttachUsb(int /*vendor_id*/, int /*product_id*/) {
    SetLastLinkError(
        "attaching a USB player by its ids is not available on Windows; the player's driver "
        "is the link when nothing else is attached");
    return 0;
}

}  // namespace velk::platform
