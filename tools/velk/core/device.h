// Which player a command works on, and the open session with it.
#pragma once

#include <string>

#include "core/cli_core.h"

namespace velk::cli {

// The player behind the link. A simulated image today; a USB player is one more
// kind here, chosen by its own option in ChooseDevice and attached in Session.
struct DeviceChoice {
    enum class Kind { Image, Usb };
    Kind kind = Kind::Image;
    std::string image;  // the image file, for Kind::Image
    std::string usb;    // "vvvv:pppp", for Kind::Usb
    // Where the choice came from, for messages: "--image", "VELK_IMAGE", "default".
    std::string source;
    std::string Describe() const;
};

// --usb VID:PID, else --image FILE, else $VELK_IMAGE, else player.img in the current folder.
DeviceChoice ChooseDevice(const Globals& globals);
// The --usb choice (usb_choice.cpp): false when none was made; attaching throws the
// link's own reason when the player cannot be reached.
bool ChooseUsbDevice(DeviceChoice& choice);
void AttachUsbDevice(const DeviceChoice& device);

// Throws the Failure that says how to make an image when the chosen one is missing.
void RequireImageFile(const DeviceChoice& device);

// What a command needs of the media before it starts.
enum class Need {
    Chips,      // a player that answers with its chips (format, info, dump)
    Formatted,  // a formatted file system (every file command)
};

// The player attached, opened and its system block loaded; closed again when the
// session ends, on every path out (errors and cancels included).
class Session {
  public:
    Session(const Globals& globals, Need need);
    ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const DeviceChoice& device() const { return device_; }
    int chip_count() const { return chip_count_; }

  private:
    // Closes the link also when the constructor gives up halfway.
    struct OpenLink {
        bool open = false;
        OpenLink() = default;
        OpenLink(const OpenLink&) = delete;
        OpenLink& operator=(const OpenLink&) = delete;
        ~OpenLink();
    };
    DeviceChoice device_;
    OpenLink link_;
    int chip_count_ = 0;
};

}  // namespace velk::cli
