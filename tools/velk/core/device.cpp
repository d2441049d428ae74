#include "core/device.h"

#include <velk/velk.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "core/flash.h"
#include "core/journal.h"
#include "core/meter.h"

namespace velk::cli {

std::string DeviceChoice::Describe() const {
    if (kind == Kind::Usb) return "USB player " + usb;
    return "player image '" + image + "'";
}

DeviceChoice ChooseDevice(const Globals& globals) {
    DeviceChoice choice;
    if (ChooseUsbDevice(choice)) return choice;
    if (!globals.image.empty()) {
        choice.image = globals.image;
        choice.source = "--image";
    } else if (const char* env = std::getenv("VELK_IMAGE"); env != nullptr && *env != '\0') {
        choice.image = env;
        choice.source = "VELK_IMAGE";
    } else {
        choice.image = "player.img";
        choice.source = "default";
    }
    return choice;
}

void RequireImageFile(const DeviceChoice& device) {
    struct stat st {};
    if (stat(device.image.c_str(), &st) != 0) {
        std::string where = device.source == "default" ? " in the current folder" : "";
        throw Failure("no player image '" + device.image + "'" + where +
                      "; make one with: velk sim create " + device.image +
                      " --chips 1x64 --format (or choose one with --image FILE or VELK_IMAGE)");
    }
    if (S_ISDIR(st.st_mode))
        throw Failure("'" + device.image + "' is a folder, not a player image");
}

namespace {

void AttachImage(const DeviceChoice& device) {
    RequireImageFile(device);
    if (velk_link_simulator(device.image.c_str()) != 1) {
        throw Failure("cannot open the player image '" + device.image +
                      "': not a player image, or in use by another process");
    }
}

bool Formatted(const std::vector<Chip>& chips) {
    std::array<unsigned char, kPageBytes> page{};
    if (chips.empty() || FlashRead(0, 0, page.data(), kPageBytes) != kPageBytes) return false;
    return std::equal(kSignatureText.begin(), kSignatureText.end(),
                      page.begin() + sysblk::kSignature);
}

// Whole-block transfers unless VELK_FAST_LINK=0 asks for the paged ones the player's
// desktop software sends (to compare the two, or to rule the grouping out).
bool FastLinkWanted() {
    const char* env = std::getenv("VELK_FAST_LINK");
    return env == nullptr || std::string_view(env) != "0";
}

}  // namespace

Session::Session(const Globals& globals, Need need) : device_(ChooseDevice(globals)) {
    switch (device_.kind) {
        case DeviceChoice::Kind::Image:
            AttachImage(device_);
            break;
        case DeviceChoice::Kind::Usb:
            AttachUsbDevice(device_);
            break;
    }
    velk_set_fast_link(FastLinkWanted() ? 1 : 0);
    if (hOpenDevice() != 1) throw Failure("cannot open the " + device_.Describe());
    link_.open = true;
    OnPlayerOpened(device_);
    chip_count_ = Read_Flash_Info();
    StartJournal(device_);
    const std::vector<Chip> chips = ReadChips();
    if (chips.empty()) throw Failure("the player reports no flash chips");
    if (need == Need::Formatted && !Formatted(chips)) {
        throw Failure("the player is not formatted (format it with: velk format)");
    }
    // Read_Flash_Info gives -1 when block 0 names no chip; the identification
    // still knows the chips, which is what an unformatted player can offer.
    if (chip_count_ < 1) chip_count_ = static_cast<int>(chips.size());
    meter::SessionOpened();
}

Session::OpenLink::~OpenLink() {
    if (!open) return;
    EndBatch();
    meter::SessionClosing();
    hCloseDevice();
}

}  // namespace velk::cli
