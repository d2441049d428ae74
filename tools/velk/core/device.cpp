/*
 * Decides which player a command works on and brings up the session with it. ChooseDevice settles
 * the choice, and the Session constructor attaches the player, opens the link, starts the journal
 * and checks the chips and the format, in that order. For an image, attaching is a polling loop
 * that waits while another process holds the player, and reads the link's error text to tell that
 * case from real failures. From the moment the link is open, the OpenLink member owns closing it.
 */
#include "core/device.h"

#include <velk/velk.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/flash.h"
#include "core/journal.h"
#include "core/meter.h"

namespace velk::cli {

std::string DeviceChoice::Describe() const {
    if (kind == Kind::Usb) return "USB player " + usb;
    return "player image '" + image + "'";
}

// The first source that is set wins, and an empty VELK_IMAGE counts as not set. The source is kept
// because RequireImageFile words its message by it.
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

// The simulator's reason in the words of a command: it names the file itself, and a
// file that holds no player is "not a player image" whatever the simulator found.
std::string OpenFailure(const std::string& image, std::string why) {
    // Drops a leading "FILE: ", two characters more than the name, since the messages below name
    // the file themselves.
    if (why.rfind(image + ": ", 0) == 0) why.erase(0, image.size() + 2);
    if (why.empty()) return "cannot open the player image '" + image + "'";
    const std::string not_image = "not a simulated player image";
    // Must come before the looser search below, which this phrase would match too. What follows
    // the phrase is kept as detail.
    if (why.rfind(not_image, 0) == 0)
        return "'" + image + "' is not a player image" + why.substr(not_image.size());
    if (why.find("simulated player image") != std::string::npos)
        return "'" + image + "' is not a player image velk can use: " + why;
    return "cannot open the player image '" + image + "': " + why;
}

std::string FormatSeconds(double seconds) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.0f s", seconds);
    return text.data();
}

// The process named in a "player busy" reason ("... (process 123)"), or 0.
long HolderOf(const std::string& why) {
    const std::string mark = "(process ";
    // The last mark is taken, so a file name earlier in the text that holds the same words does no
    // harm. For "(process 123)" strtol stops at the bracket and gives 123.
    const std::size_t at = why.rfind(mark);
    if (at == std::string::npos) return 0;
    return std::strtol(why.c_str() + at + mark.size(), nullptr, 10);
}

// Whether the holder is a velk mount, from its command line.
bool HeldByMount(long pid) {
    if (pid <= 0) return false;
    // The arguments are separated by zero bytes. If the process has ended or cannot be read, the
    // list stays empty and the answer is no.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
    if (words.empty()) return false;
    const std::string program = std::filesystem::path(words.front()).filename().string();
    // The program's name need only begin with "velk", but "mount" must be a whole argument after
    // it.
    return program.rfind("velk", 0) == 0 &&
           std::find(words.begin() + 1, words.end(), "mount") != words.end();
}

// The text completes "waiting for ..." in the note of AttachImage.
std::string HolderText(const std::string& image, long pid) {
    const std::string process = pid > 0 ? "process " + std::to_string(pid) : "another process";
    if (HeldByMount(pid)) return "the mount of '" + image + "' (" + process + ") to end";
    return "'" + image + "' to be let go by " + process;
}

// A player another process holds is waited for, as a claimed device would be: a
// mount holds it until its unmount, another command until it ends.
void AttachImage(const DeviceChoice& device, const Globals& globals) {
    RequireImageFile(device);
    using Clock = std::chrono::steady_clock;
    // A steady clock, so that setting the system time neither shortens nor lengthens the wait.
    const Clock::time_point start = Clock::now();
    bool told = false;
    while (velk_link_simulator(device.image.c_str()) != 1) {
        const std::string why = velk_last_link_error();
        // Only a busy player is worth another try; any other reason ends the command at once.
        if (why.rfind("player busy", 0) != 0) throw Failure(OpenFailure(device.image, why));
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        const long holder = HolderOf(why);
        // Tested after an attempt, so --wait 0 still tries once and then fails without waiting.
        if (waited >= globals.wait_seconds) {
            const std::string busy = HeldByMount(holder)
                                         ? "player busy: '" + device.image +
                                               "' is mounted (process " + std::to_string(holder) +
                                               "); end the mount with velk umount first"
                                         : why;
            // Nothing was waited for yet, so the message leaves out the time and the --wait hint.
            if (!told) throw Failure(busy);
            throw Failure(busy + "; gave up after waiting " + FormatSeconds(waited) +
                          " (--wait SECONDS waits longer)");
        }
        if (!told) {
            PrintNote(globals, "waiting for " + HolderText(device.image, holder) + " (at most " +
                                   FormatSeconds(globals.wait_seconds) + "; --wait SECONDS)");
            told = true;
        }
        // A signal only raises a flag, so it must be looked at on every turn or Ctrl-C would do
        // nothing until the wait ran out.
        StopIfCancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Reads just the first page of chip 0, where the signature stands. A read that fails or falls
// short counts as not formatted.
bool Formatted(const std::vector<Chip>& chips) {
    std::array<unsigned char, kPageBytes> page{};
    if (chips.empty() || FlashRead(0, 0, page.data(), kPageBytes) != kPageBytes) return false;
    return std::equal(kSignatureText.begin(), kSignatureText.end(),
                      page.begin() + sysblk::kSignature);
}

// Whole-block transfers unless VELK_FAST_LINK=0 asks for the paged ones the player's
// desktop software sends (to compare the two, or to rule the grouping out).
bool FastLinkWanted() {
    // Only the exact text "0" turns the grouping off; an empty value leaves it on.
    const char* env = std::getenv("VELK_FAST_LINK");
    return env == nullptr || std::string_view(env) != "0";
}

}  // namespace

Session::Session(const Globals& globals, Need need) : device_(ChooseDevice(globals)) {
    switch (device_.kind) {
        case DeviceChoice::Kind::Image:
            AttachImage(device_, globals);
            break;
        case DeviceChoice::Kind::Usb:
            AttachUsbDevice(device_);
            break;
    }
    velk_set_fast_link(FastLinkWanted() ? 1 : 0);
    if (hOpenDevice() != 1) throw Failure("cannot open the " + device_.Describe());
    // Set straight after the open succeeds. If a later step throws, ~Session does not run, but
    // this finished member is still destroyed and closes the link.
    link_.open = true;
    OnPlayerOpened(device_);
    chip_count_ = Read_Flash_Info();
    StartJournal(device_);
    const std::vector<Chip> chips = ReadChips();
    if (chips.empty()) throw Failure("the player reports no flash chips");
    // A command that asks for Need::Chips passes here with an unformatted player, which is what
    // lets format run at all.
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
    // The batch and the meter are finished before hCloseDevice, while the player is still open.
    EndBatch();
    meter::SessionClosing();
    hCloseDevice();
}

}  // namespace velk::cli
