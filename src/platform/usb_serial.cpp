// The serial number of the USB player attached last, as the host already knows it: the
// undo journal names the player by it, so two players of one model never share one.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/usb.h"

namespace velk::platform {

namespace {

std::string& Slot() {
    static std::string serial;
    return serial;
}

#if !defined(_WIN32)
std::string FirstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}
#endif

}  // namespace

const std::string& AttachedUsbSerial() {
    return Slot();
}

void SetAttachedUsbSerial(std::string serial) {
    Slot() = std::move(serial);
}

std::string UsbSerialFromSysfs(unsigned bus, unsigned address) {
#if defined(_WIN32)
    (void)bus;
    (void)address;
    return {};
#else
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
        const std::filesystem::path& dir = entry.path();
        if (FirstLine(dir / "busnum") != std::to_string(bus) ||
            FirstLine(dir / "devnum") != std::to_string(address))
            continue;
        std::string serial = FirstLine(dir / "serial");
        // Only what names a file safely; a serial of other bytes is taken as none.
        for (const char c : serial) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
                return {};
        }
        return serial.size() <= 64 ? serial : std::string();
    }
    return {};
#endif
}

}  // namespace velk::platform
