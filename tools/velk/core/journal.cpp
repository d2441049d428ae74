#include "core/journal.h"

#include <fcntl.h>
#include <unistd.h>
#include <velk/velk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/player.h"
#include "core/player_glob.h"

namespace velk::cli {

namespace {

// The journal the running command keeps; empty outside a Journaled command.
struct Pending {
    bool wanted = false;
    bool started = false;
    bool batched = false;
    std::string path;
    double checkpoint_link_s = 0;  // the meter's full-speed link time at the last checkpoint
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
// again; the repair erases them, so the next file written there stays intact. The
// command wrote each of them from its first page on, which the quick check reads.
// False when the repair could not run: the next write could then land on such a block.
bool RepairAfterRollback() {
    if (Read_Flash_Info() < 0) return false;
    if (velk_fsck_quick(1, nullptr, nullptr) == VELK_FSCK_NO_PLAYER) return false;
    return Read_Flash_Info() >= 0;
}

constexpr const char* kRunRepair =
    "its blocks could not be checked: run `velk fsck --repair` before writing to the player";

// Kept aside, so that the next command neither applies it nor stops at it again.
std::string DamagedJournal(const std::string& path) {
    const std::string aside = path + ".damaged";
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    return "the undo journal '" + path + "' is damaged; nothing was rolled back; run velk fsck (" +
           (ec ? "the journal is left where it is" : "the journal is kept as '" + aside + "'") +
           ")";
}

void EndQuietly() {
    Pending& p = Current();
    velk_batch_abort();
    if (p.started) velk_journal_end();
    p = Pending{};
}

double LinkSecondsFull() {
    velk_meter m{};
    return velk_meter_read(&m) == 1 ? m.link_s[VELK_SPEED_FULL] : 0.0;
}

double CheckpointSeconds() {
    if (const char* text = std::getenv("VELK_CHECKPOINT_SECONDS"); text != nullptr) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end != text && seconds >= 0) return seconds;
    }
    return kCheckpointSeconds;
}

void StartBatch(Pending& p) {
    if (!p.batched) return;
    if (velk_batch_begin() != VELK_BATCH_STARTED) {
        throw Failure("cannot begin a batch on the player; nothing more was changed");
    }
    p.checkpoint_link_s = LinkSecondsFull();
}

std::string FormatPromisePath(const DeviceChoice& device) {
    std::string path = JournalPathFor(device);
    const std::string suffix = ".journal";
    return path.substr(0, path.size() - suffix.size()) + ".format";
}

void FinishPromisedFormat(const DeviceChoice& device) {
    const std::string path = FormatPromisePath(device);
    std::error_code ec;
    // Only the note velk made: a link planted at its name must not format the player.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return;
    std::fputs("velk: an earlier format was cut short; finishing it\n", stderr);
    if (Low_Level_Format_Flash() != 1) {
        throw Failure("an earlier format was cut short and cannot be finished yet (" + path +
                      "); check the player's connection and run velk again");
    }
    std::filesystem::remove(path, ec);
}

}  // namespace

void PromiseFormat(const DeviceChoice& device) {
    const std::string path = FormatPromisePath(device);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Made only as a new file, as the journal is: never written through a planted link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    constexpr std::string_view kNote = "velk format\n";
    const bool written =
        fd >= 0 && ::write(fd, kNote.data(), kNote.size()) == static_cast<ssize_t>(kNote.size());
    if (fd >= 0 && ::close(fd) != 0) std::filesystem::remove(path, ec);
    if (!written || !std::filesystem::exists(path, ec)) {
        if (fd >= 0) std::filesystem::remove(path, ec);
        throw Failure("cannot keep the note of the format '" + path + "'; nothing was changed");
    }
}

void FormatKept(const DeviceChoice& device) {
    std::error_code ec;
    std::filesystem::remove(FormatPromisePath(device), ec);
}

std::string JournalPathFor(const DeviceChoice& device) {
    if (device.kind == DeviceChoice::Kind::Image) return device.image + ".journal";
    std::string name = "usb-" + device.usb + ".journal";
    for (char& c : name) {
        if (c == ':') c = '-';
    }
    return (StateFolder() / name).string();
}

void OnPlayerOpened(const DeviceChoice& device) {
    FinishPromisedFormat(device);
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
        case VELK_JOURNAL_DAMAGED:
            throw Failure(DamagedJournal(path));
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
    StartBatch(p);
}

bool IsRunningJournal(const std::string& host_path) {
    const Pending& p = Current();
    if (!p.started) return false;
    std::error_code ec;
    for (const std::string& journal : {p.path, p.path + ".new"}) {
        if (std::filesystem::equivalent(host_path, journal, ec) && !ec) return true;
    }
    return false;
}

void Checkpoint() {
    Pending& p = Current();
    if (!p.started || !p.batched) return;
    if (LinkSecondsFull() - p.checkpoint_link_s < CheckpointSeconds()) return;
    // Under the journal the library's commit is the checkpoint: the journal starts
    // afresh once the tables are written.
    if (velk_batch_commit() != VELK_BATCH_COMMITTED) {
        throw Lost(
            "the player stopped answering; the command will be rolled back to its last "
            "checkpoint the next time velk reaches it");
    }
    StartBatch(p);
}

int ChangeEachPath(const std::vector<std::string>& paths,
                   const std::function<void(const PlayerPath&)>& change,
                   const Wildcards* wildcards) {
    Tally tally;
    for (const std::string& text : paths) {
        StopIfCancelled();
        std::vector<PlayerPath> matches;
        try {
            matches = wildcards == nullptr ? std::vector{PlayerPath::Parse(text)}
                                           : ExpandPath(wildcards->nav, text);
        } catch (const Lost&) {
            throw;
        } catch (const Failure& e) {
            if (!wildcards->none_ok) tally.Failed(e.what());
            continue;
        }
        for (const PlayerPath& path : matches) {
            StopIfCancelled();
            try {
                change(path);
                tally.Done();
                Checkpoint();
            } catch (const Lost&) {
                throw;
            } catch (const Failure& e) {
                tally.Failed(e.what());
            }
        }
    }
    return tally.Code();
}

void FlushBatch() {
    const int committed = velk_batch_commit();
    if (committed == VELK_BATCH_NONE) return;
    if (committed != VELK_BATCH_COMMITTED) {
        throw Lost(
            "the player stopped answering; the command will be rolled back to its last "
            "checkpoint the next time velk reaches it");
    }
    if (velk_batch_begin() != VELK_BATCH_STARTED) {
        throw Failure("cannot begin a batch on the player; nothing more was changed");
    }
}

void EndBatch() {
    (void)velk_batch_commit();
}

void HoldTablesWhileReading() {
    // Without a batch the reads still work, only with more traffic on the link.
    (void)velk_batch_begin();
}

std::function<int()> Journaled(std::function<int()> command, bool batched) {
    return [command = std::move(command), batched]() -> int {
        Current() = Pending{true, false, batched, {}, 0};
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
            const int recovered = velk_journal_recover(p.path.c_str());
            const bool rolled_back = recovered == 1;
            const bool repaired = rolled_back && RepairAfterRollback();
            hCloseDevice();
            if (recovered == VELK_JOURNAL_DAMAGED) throw Failure(DamagedJournal(p.path));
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
