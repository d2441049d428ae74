/*
 * Carries a USB device choice from option text to an open link. ChooseUsbDevice checks the text
 * and records it in a DeviceChoice in one fixed form; AttachUsbDevice later parses that form back
 * and asks the library to link. The option text is one string shared through UsbOption(), so it
 * must be set before ChooseUsbDevice runs.
 */
#include "core/usb_choice.h"

#include <velk/velk.h>

#include <array>
#include <cstdio>

#include "core/device.h"

namespace velk::cli {

namespace {

bool ParseHex16(const std::string& text, int& out) {
    // Four digits at most keep the value within 0xFFFF.
    if (text.empty() || text.size() > 4) return false;
    int value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * 16 + digit;
    }
    // Written only on success, so a failed parse leaves out unchanged.
    out = value;
    return true;
}

}  // namespace

std::string& UsbOption() {
    static std::string text;
    return text;
}

UsbIds ParseIds(const std::string& text, const char* what) {
    UsbIds ids;
    const std::size_t colon = text.find(':');
    // Splits at the first colon; a second one lands in the product part and fails as a non-hex
    // character.
    if (colon == std::string::npos || !ParseHex16(text.substr(0, colon), ids.vendor_id) ||
        !ParseHex16(text.substr(colon + 1), ids.product_id)) {
        throw UsageError(std::string(what) + " takes VID:PID, two hexadecimal ids as lsusb " +
                         "shows them (for example 1d6b:0a0f); got '" + text + "'");
    }
    return ids;
}

std::string IdsText(int vendor_id, int product_id) {
    std::array<char, 16> text{};
    // Pads to four digits, so "1:A" is recorded as "0001:000a".
    std::snprintf(text.data(), text.size(), "%04x:%04x", static_cast<unsigned>(vendor_id),
                  static_cast<unsigned>(product_id));
    return text.data();
}

bool ChooseUsbDevice(DeviceChoice& choice) {
    if (UsbOption().empty()) return false;
    // Parsed before choice is touched, so a malformed option throws and leaves it as it was.
    const UsbIds ids = ParseIds(UsbOption(), "--usb");
    choice.kind = DeviceChoice::Kind::Usb;
    choice.usb = IdsText(ids.vendor_id, ids.product_id);
    choice.source = "--usb";
    return true;
}

void AttachUsbDevice(const DeviceChoice& device) {
    const UsbIds ids = ParseIds(device.usb, "--usb");
    if (velk_link_usb(ids.vendor_id, ids.product_id) != 1) throw Failure(velk_last_link_error());
}

}  // namespace velk::cli
