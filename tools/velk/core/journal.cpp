#include "core/journal.h"

#include <velk/velk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace velk::cli {

namespace {

// The journal the running command keeps; empty outside a Journaled command.
struct Pending {
    bool wanted = false;
    bool started = false;
    std::string path;
};

Pending& Current() {
    static Pending pending;
    return pending;
}

std::filesystem::path StateFolder() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "velk";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "state" / "velk";
}

// After a rollback the blocks the command had programmed without erasing are free
// again; the repair erases them, so the next file written there stays intact.
// False when the repair could not run: the next write could then land on such a block.
bool RepairAfterRollback() {
    if (Read_Flash_Info() < 0) return false;
    if (velk_fsck(1, nullptr, nullptr) == VELK_FSCK_NO_PLAYER) return false;
    return Read_Flash_Info() >= 0;
}

constexpr const char* kRunRepair =
    "its blocks could not be checked: run `velk fsck --repair` before writing to the player";

void EndQuietly() {
    Pending& p = Current();
    if (p.started) velk_journal_end();
    p = Pending{};
}

}  // namespace

std::string JournalPathFor(const DeviceChoice& device) {
    if (device.kind == DeviceChoice::Kind::Image) return device.image + ".journal";
    std::string name = "usb-" + device.usb + ".journal";
    for (char& c : name) {
        if (c == ':') c = '-';
    }
    return (StateFolder() / name).string();
}

void OnPlayerOpened(const DeviceChoice& device) {
    const std::string path = JournalPathFor(device);
    switch (velk_journal_recover(path.c_str())) {
        case 1:
            std::fputs("velk: an earlier command was cut short; it has been rolled back\n", stderr);
            if (!RepairAfterRollback())
                throw Failure(std::string("the rollback is done, but ") + kRunRepair);
            break;
        case -1:
            throw Failure("an earlier command was cut short and cannot be rolled back yet (" +
                          path + "); check the player's connection and run velk again");
        default:
            break;
    }
    Pending& p = Current();
    if (!p.wanted || p.started) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (velk_journal_begin(path.c_str()) != 1) {
        throw Failure("cannot keep the undo journal '" + path + "'; nothing was changed");
    }
    p.started = true;
    p.path = path;
}

std::function<int()> Journaled(std::function<int()> command) {
    return [command = std::move(command)]() -> int {
        Current() = Pending{true, false, {}};
        int code = 0;
        try {
            code = command();
        } catch (...) {
            EndQuietly();
            throw;
        }
        Pending p = Current();
        Current() = Pending{};
        if (!p.started || velk_journal_end() == 1) return code;
        // The player's link may still answer (a lost transfer rather than a lost player).
        if (hOpenDevice() == 1) {
            const bool rolled_back = velk_journal_recover(p.path.c_str()) == 1;
            const bool repaired = rolled_back && RepairAfterRollback();
            hCloseDevice();
            if (rolled_back && !repaired)
                throw Failure(std::string("the player stopped answering; the command was rolled "
                                          "back, but ") +
                              kRunRepair);
            if (rolled_back)
                throw Failure("the player stopped answering; the command was rolled back");
        }
        throw Failure(
            "the player stopped answering; the command will be rolled back the next time velk "
            "reaches it");
    };
}

}  // namespace velk::cli
