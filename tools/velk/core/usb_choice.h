// The --usb choice of player: the option's text, and USB ids as lsusb shows them.
#pragma once

#include <string>

namespace velk::cli {

struct UsbIds {
    int vendor_id = 0;
    int product_id = 0;
};

// The --usb option's text; empty when the player is an image.
std::string& UsbOption();

// "1d6b:0a0f", as lsusb shows the ids.
UsbIds ParseIds(const std::string& text, const char* what);
std::string IdsText(int vendor_id, int product_id);

}  // namespace velk::cli
