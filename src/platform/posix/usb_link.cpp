// The link to a real player over USB, through libusb.
#include "platform/attach.h"

namespace velk::platform {

int AttachUsb(int /*vendor_id*/, int /*product_id*/) { return 0; }

}  // namespace velk::platform
