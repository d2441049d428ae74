#include "core/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velk/velk.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
    std::string player;            // as the journal names it, to begin it again after a rollback
    // The journal's files (it and its ".new") as last looked up, by device and inode.
    // Only a commit or a journal begun again makes new ones, and each forgets these.
    std::optional<std::vector<std::pair<dev_t, ino_t>>> files;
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

// Kept aside under a suffix, so that the next command neither applies it nor stops at it
// again; the commands that change the player refuse to run while one is there.
std::string KeepAside(const std::string& path, const char* suffix, std::string& aside) {
    aside = path + suffix;
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) aside = path;
    return ec ? "the journal is left where it is" : "the journal is kept as '" + aside + "'";
}

std::string DamagedJournal(const std::string& path) {
    std::string aside;
    const std::string kept = KeepAside(path, kDamagedSuffix, aside);
    return "the undo journal '" + path + "' is damaged; nothing was rolled back; run velk fsck (" +
           kept + ")";
}

// After a rollback whose repair is done too: only the journal is in the way. Tried once
// more here, for the host's own reason when it fails again.
std::string UnremovedJournal(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!ec) return {};
    return "the rollback is done, but the journal '" + path +
           "' cannot be removed: " + ec.message() + "; remove it by hand";
}

// What stands at the journal's name when it is no file velk can read (a link, a folder):
// never followed nor moved, the user's to move away. "" for a regular file.
std::string NotAFile(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec || std::filesystem::is_regular_file(status) ||
        status.type() == std::filesystem::file_type::not_found)
        return {};
    const char* what = std::filesystem::is_symlink(status)     ? "a symbolic link"
                       : std::filesystem::is_directory(status) ? "a folder"
                                                               : "not a regular file";
    return "'" + path + "', where velk keeps this player's undo journal, is " + what +
           ", not a journal; nothing was changed (move it away and run velk again)";
}

std::string ForeignJournal(const std::string& path, const std::string& player) {
    velk_journal_info info{};
    (void)velk_journal_inspect(path.c_str(), &info);
    std::string aside;
    const std::string kept = KeepAside(path, kForeignSuffix, aside);
    const std::string named = info.version < 3 ? "names no player"
                              : std::string(info.player) == player
                                  ? "was made on a player of that name whose system block differs"
                                  : "was made on " + std::string(info.player);
    return "the undo journal '" + path + "' " + named + ", not on this player (" + player +
           "); nothing was rolled back (" + kept +
           "); nothing will be changed on this player until you decide: velk journal show, then "
           "velk journal apply --force or velk journal discard";
}

// The attached USB player's serial number, "" when it shows none: two players of one
// model keep a journal each.
std::string UsbSerial() {
    std::array<char, 80> serial{};
    return velk_usb_serial(serial.data(), static_cast<int>(serial.size())) > 0 ? serial.data()
                                                                               : std::string();
}

// The command line, for the journal's note: what the user ran, shown back to them.
std::string CommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    if (text.size() > 1024) text.resize(1024);
    return text.empty() ? "velk" : text;
}

void EndQuietly() {
    Pending& p = Current();
    velk_batch_abort();
    if (p.started) velk_journal_end();
    p = Pending{};
}

void StartBatch(Pending& p) {
    p.files.reset();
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
    // Every free block erased: the cut may have come after the new system block replaced
    // the old bitmap, which alone said which blocks held files.
    if (Low_Level_Format_Flash() != 1) {
        throw Failure("an earlier format was cut short and cannot be finished yet (" + path +
                      "); check the player's connection and run velk again");
    }
    std::filesystem::remove(path, ec);
}

}  // namespace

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
    if (device.kind == DeviceChoice::Kind::Image) {
        // Beside the file itself: every name of the image (a link to it, too) finds the one
        // journal, so a command through one name never runs past another's cut.
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(device.image, ec);
        const std::filesystem::path given = std::filesystem::absolute(device.image, ec);
        if (!real.empty() && real != given.lexically_normal()) return real.string() + ".journal";
        return device.image + ".journal";
    }
    std::string name =
        "usb-" + device.usb + (UsbSerial().empty() ? "" : "-" + UsbSerial()) + ".journal";
    for (char& c : name) {
        if (c == ':') c = '-';
    }
    return (StateFolder() / name).string();
}

std::string PlayerNameFor(const DeviceChoice& device) {
    if (device.kind == DeviceChoice::Kind::Usb)
        return "usb " + device.usb + (UsbSerial().empty() ? "" : " serial " + UsbSerial());
    struct stat st {};
    if (stat(device.image.c_str(), &st) != 0) return "image " + device.image;
    return "image device " + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
           " inode " + std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::vector<std::string> HeldJournals(const DeviceChoice& device) {
    const std::string path = JournalPathFor(device);
    std::vector<std::string> held;
    std::error_code ec;
    for (const char* suffix : {kForeignSuffix, kDamagedSuffix}) {
        if (std::filesystem::symlink_status(path + suffix, ec).type() !=
            std::filesystem::file_type::not_found)
            held.push_back(path + suffix);
    }
    return held;
}

void OnPlayerOpened(const DeviceChoice& device) {
    FinishPromisedFormat(device);
    const std::string path = JournalPathFor(device);
    const std::string player = PlayerNameFor(device);
    switch (velk_journal_recover_named(path.c_str(), player.c_str(), 0)) {
        case VELK_JOURNAL_RECOVERED:
            std::fputs("velk: an earlier command was cut short; it has been rolled back\n", stderr);
            break;
        case VELK_JOURNAL_NOT_REMOVED:
            std::fputs("velk: an earlier command was cut short; it has been rolled back\n", stderr);
            if (const std::string why = UnremovedJournal(path); !why.empty()) {
                // A command that changes the player could not keep its own journal there.
                if (Current().wanted) throw Failure(why + "; nothing was changed");
                PrintWarning(why);
            }
            break;
        case VELK_JOURNAL_RECOVER_FAILED:
            if (const std::string why = NotAFile(path); !why.empty()) throw Failure(why);
            throw Failure("an earlier command was cut short and cannot be rolled back yet (" +
                          path + "); check the player's connection and run velk again");
        case VELK_JOURNAL_DAMAGED:
            throw Failure(DamagedJournal(path));
        case VELK_JOURNAL_FOREIGN:
            throw Failure(ForeignJournal(path, player));
        default:
            break;
    }
    const std::vector<std::string> held = HeldJournals(device);
    if (held.empty()) return;
    if (Current().wanted) {
        throw Failure("an undo journal is kept aside for this player ('" + held.front() +
                      "'); nothing was changed: see velk journal show, then velk journal "
                      "apply --force or velk journal discard");
    }
    // fsck and the reads run; they say why the writes do not.
    PrintWarning("an undo journal is kept aside for this player ('" + held.front() +
                 "'); commands that change the player refuse to run until you decide: velk "
                 "journal show, then velk journal apply --force or velk journal discard");
}

void StartJournal(const DeviceChoice& device) {
    Pending& p = Current();
    if (!p.wanted || p.started) return;
    const std::string path = JournalPathFor(device);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (velk_journal_begin_named(path.c_str(), PlayerNameFor(device).c_str(),
                                 CommandLine().c_str()) != 1) {
        throw Failure("cannot keep the undo journal '" + path + "'; nothing was changed");
    }
    p.started = true;
    p.path = path;
    p.player = PlayerNameFor(device);
    StartBatch(p);
}

void CheckpointNow() {
    Pending& p = Current();
    if (!p.started || !p.batched) return;
    if (velk_batch_commit() != VELK_BATCH_COMMITTED) {
        throw Lost(
            "the player stopped answering; the command will be rolled back to its last "
            "checkpoint the next time velk reaches it");
    }
    StartBatch(p);
}

bool Batched() {
    const Pending& p = Current();
    return p.started && p.batched;
}

bool RollBackToCheckpoint() {
    Pending& p = Current();
    if (!p.started) return false;
    const int rolled = velk_journal_cancel();
    p.started = false;
    p.files.reset();
    p.batched = false;
    if (rolled == VELK_JOURNAL_NOT_REMOVED) {
        if (const std::string why = UnremovedJournal(p.path); !why.empty()) {
            PrintWarning(why);
            p.wanted = false;  // the journal's name is taken: none can begin there again
        }
        return true;
    }
    return rolled == VELK_JOURNAL_RECOVERED;
}

RollBack RollBackAndGoOn() {
    Pending& p = Current();
    const bool batched = p.batched;
    if (!RollBackToCheckpoint()) return RollBack::Unfinished;
    if (!p.wanted) return RollBack::NoJournal;
    if (velk_journal_begin_named(p.path.c_str(), p.player.c_str(), CommandLine().c_str()) != 1)
        return RollBack::NoJournal;
    p.started = true;
    p.batched = batched;
    StartBatch(p);
    return RollBack::Done;
}

bool IsRunningJournal(const std::string& host_path) {
    struct stat st {};
    return Current().started && stat(host_path.c_str(), &st) == 0 && IsRunningJournal(st);
}

bool IsRunningJournal(const struct stat& host_file) {
    Pending& p = Current();
    if (!p.started) return false;
    if (!p.files) {
        p.files.emplace();
        for (const std::string& journal : {p.path, p.path + ".new"}) {
            struct stat st {};
            if (stat(journal.c_str(), &st) == 0) p.files->emplace_back(st.st_dev, st.st_ino);
        }
    }
    return std::ranges::any_of(*p.files, [&](const std::pair<dev_t, ino_t>& file) {
        return file.first == host_file.st_dev && file.second == host_file.st_ino;
    });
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
            if (wildcards == nullptr || !wildcards->none_ok) tally.Failed(e.what());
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
    Current().files.reset();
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
    Current().files.reset();
    (void)velk_batch_commit();
}

void HoldTablesWhileReading() {
    // Without a batch the reads still work, only with more traffic on the link.
    (void)velk_batch_begin();
}

std::function<int()> Journaled(std::function<int()> command, bool batched) {
    return [command = std::move(command), batched]() -> int {
        Current() = Pending{true, false, batched, {}, 0, {}, {}};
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
            // The journal is this command's own: it names the player it was begun on.
            const int recovered = velk_journal_recover_named(p.path.c_str(), nullptr, 1);
            hCloseDevice();
            if (recovered == VELK_JOURNAL_DAMAGED) throw Failure(DamagedJournal(p.path));
            if (recovered == VELK_JOURNAL_RECOVERED)
                throw Failure("the player stopped answering; the command was rolled back");
            if (recovered == VELK_JOURNAL_NOT_REMOVED) {
                const std::string why = UnremovedJournal(p.path);
                throw Failure("the player stopped answering; the command was rolled back" +
                              (why.empty() ? "" : "; " + why));
            }
        }
        throw Failure(
            "the player stopped answering; the command will be rolled back the next time velk "
            "reaches it");
    };
}

}  // namespace velk::cli
