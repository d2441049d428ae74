// Real players over USB: the --usb VID:PID choice of player, `velk usb list` and
// `velk usb udev-rule VID:PID`.
#include <velk/velk.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/usb_choice.h"

namespace velk::cli {

namespace {

// Asks the library twice: once without a buffer for the number of devices, then with a buffer of
// that size. A negative result from either call becomes a Failure carrying the library's last link
// error.
std::vector<velk_usb_device> ListPlayers() {
    const int count = velk_usb_list(nullptr, 0);
    if (count < 0) throw Failure(std::string("cannot list USB devices: ") + velk_last_link_error());
    std::vector<velk_usb_device> devices(static_cast<std::size_t>(count));
    // A device may come or go between the two calls; take what the second one saw.
    const int filled = velk_usb_list(devices.data(), count);
    if (filled < 0)
        throw Failure(std::string("cannot list USB devices: ") + velk_last_link_error());
    // If 3 devices were counted and 2 filled in, the third element is only a zeroed placeholder
    // and is cut off, so callers see real devices alone. The vector never grows past the first
    // count.
    if (filled < count) devices.resize(static_cast<std::size_t>(filled));
    return devices;
}

int RunList(const Globals& globals) {
    const std::vector<velk_usb_device> devices = ListPlayers();
    // Finding nothing is a normal result: it gives a note and the same exit code as a printed
    // list.
    if (devices.empty()) {
        PrintNote(globals, "no USB device with the player's pipes is plugged in");
        return kExitDone;
    }
    for (const velk_usb_device& d : devices) {
        const std::string ids = IdsText(d.vendor_id, d.product_id);
        // The hint repeats this device's ids, so the command it names can be run as shown.
        const std::string access =
            d.accessible != 0
                ? "ok"
                : "no access: install the udev rule, see `velk usb udev-rule " + ids + "`";
        std::printf("%s  %s  alt %u  %s\n", ids.c_str(), d.path,
                    static_cast<unsigned>(d.alternate_setting), access.c_str());
    }
    return kExitDone;
}

// Works from the typed ids alone and looks up no device, so the rule can be made before the player
// is plugged in.
int RunUdevRule(const std::string& ids_text) {
    const UsbIds ids = ParseIds(ids_text, "udev-rule");
    std::array<char, 8> vendor{};
    std::array<char, 8> product{};
    // udev compares ATTR values as text, and the kernel shows USB ids as four lowercase hex
    // digits. Padding matters: a vendor id of 0x5AC must become 05ac or the rule would never
    // match. Eight bytes leave room for the digits and the terminator.
    std::snprintf(vendor.data(), vendor.size(), "%04x", static_cast<unsigned>(ids.vendor_id));
    std::snprintf(product.data(), product.size(), "%04x", static_cast<unsigned>(ids.product_id));
    // uaccess gives the device to whoever is logged in at the seat, and to nobody
    // else; the rule file must sort before 73-seat-late.rules to take effect.
    std::printf(
        "# velk: the logged-in user may use the player %s:%s.\n"
        "# Install: velk usb udev-rule %s:%s | sudo tee /etc/udev/rules.d/70-velk.rules\n"
        "#          sudo udevadm control --reload-rules && sudo udevadm trigger\n"
        "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%s\", ATTR{idProduct}==\"%s\", "
        "TAG+=\"uaccess\"\n",
        vendor.data(), product.data(), vendor.data(), product.data(), vendor.data(),
        product.data());
    return kExitDone;
}

}  // namespace

void AddUsbOption(CLI::App& app) {
    CLI::Option* usb =
        app.add_option("--usb", UsbOption(), "Real player on USB to work on")->type_name("VID:PID");
    // The exclusion is set up only if --image is already known to the parser, so that option has
    // to be added before this call. Without it, --usb is still added but nothing keeps the two
    // apart.
    if (CLI::Option* image = app.get_option_no_throw("--image"); image != nullptr) {
        usb->excludes(image);
    }
}

void AddUsbCommands(CLI::App& app, Registry& registry, const Globals& globals) {
    CLI::App* group = AddCommand(app, "usb", "Find real players on USB and give them to the user");
    // Exactly one subcommand must follow, so a bare `velk usb` is a parse error and never reaches
    // the registry.
    group->require_subcommand(1);

    CLI::App* list = AddCommand(*group, "list",
                                "List the USB devices with the player's pipes. "
                                "Nothing is sent to them");
    registry.Add(list, [&globals] { return RunList(globals); });

    // Shared with the lambda below, since parsing fills the string after this function has
    // returned.
    auto ids = std::make_shared<std::string>();
    CLI::App* rule = AddCommand(*group, "udev-rule",
                                "Print a udev rule that gives the player to the "
                                "logged-in user. Install it in /etc/udev/rules.d");
    // A name without dashes makes this a positional argument. As it is required, parsing fails
    // without it and RunUdevRule is not run on the initial empty string.
    rule->add_option("VID:PID", *ids, "The player's USB ids, as `velk usb list` shows them")
        ->required();
    registry.Add(rule, [ids] { return RunUdevRule(*ids); });
}

}  // namespace velk::cli
