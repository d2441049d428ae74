// Real players over USB: what the application needs beyond AttachUsb (attach.h).
#pragma once

#include <span>
#include <string>

#include "velk/velk.h"

namespace velk::platform {

// Why the last USB attach, open or transfer failed, in words for the user (what is
// wrong, what to do); "" when nothing has failed since the last success.
const char* LastLinkError();
void SetLastLinkError(std::string text);
void ClearLastLinkError();

// USB devices whose interface 0 carries the player's pipes, found from their cached
// descriptors without sending them anything. Fills the first out.size() of them and
// returns how many there are; -1 when USB cannot be listed (LastLinkError says why).
int ListUsbPlayers(std::span<velk_usb_device> out);

// The serial number of the USB player attached last ("" when it has none the host
// shows, or the link is no USB one); AttachUsb sets it. UsbSerialFromSysfs reads what
// the host's sysfs holds for the device at bus and address, without asking the device:
// letters, digits, '-', '_' and '.' only, else "".
const std::string& AttachedUsbSerial();
void SetAttachedUsbSerial(std::string serial);
std::string UsbSerialFromSysfs(unsigned bus, unsigned address);

}  // namespace velk::platform
