/*
 * Works out the candidates for the word under completion. The words before it are replayed one by
 * one through Step into a Walk, which holds the command reached, its positionals, an option still
 * waiting for its value and the player chosen. Completions then picks one source by that state: an
 * option's value, option names, subcommands, or the arguments of the command. Player paths need a
 * short session of their own with the image, while host paths are left to the shell through a
 * marker line.
 */
#include "core/complete.h"

#include <velk/velk.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string_view>

#include "core/device.h"
#include "core/help.h"
#include "core/player.h"

namespace velk::cli {

namespace {

// What the words before the one under completion chose.
struct Walk {
    const CLI::App* command = nullptr;
    std::vector<std::string> positionals;  // given to command so far
    // Set when an option that takes a value came without one in the same word; the next Step hands
    // its word over and clears this.
    const CLI::Option* wants_value = nullptr;
    bool only_positionals = false;  // after "--"
    Globals globals;
    bool usb = false;
};

// Searches from the command outwards to the root, so global options are found below any subcommand
// and the nearest option of a name wins.
const CLI::Option* FindOption(const CLI::App& command, const std::string& name) {
    for (const CLI::App* app = &command; app != nullptr; app = app->get_parent()) {
        if (const CLI::Option* o = app->get_option_no_throw(name); o != nullptr) return o;
    }
    return nullptr;
}

// Other values are dropped, because these two are enough to tell which player to list. A repeated
// --image leaves the last one in force.
void TakeValue(Walk& walk, const CLI::Option* option, const std::string& value) {
    if (option->check_lname("image")) walk.globals.image = value;
    if (option->check_lname("usb")) walk.usb = true;
}

// The order of the tests matters: a waiting option takes the word whatever it looks like, even
// "--", and after a bare "--" every word is a positional.
void Step(Walk& walk, const std::string& word) {
    if (walk.wants_value != nullptr) {
        TakeValue(walk, walk.wants_value, word);
        walk.wants_value = nullptr;
        return;
    }
    if (!walk.only_positionals && word == "--") {
        walk.only_positionals = true;
        return;
    }
    if (!walk.only_positionals && word.size() > 2 && word.rfind("--", 0) == 0) {
        const std::size_t equals = word.find('=');
        // For "--image=a.img" the name looked up is "--image" and the value "a.img". Without '='
        // the position is npos, and substr returns the whole word.
        const CLI::Option* option = FindOption(*walk.command, word.substr(0, equals));
        // Unknown options and plain flags are dropped here, so they never shift the count of
        // positionals.
        if (option == nullptr || !TakesValue(*option)) return;
        if (equals == std::string::npos) {
            walk.wants_value = option;
        } else {
            TakeValue(walk, option, word.substr(equals + 1));
        }
        return;
    }
    // A lone "-" fails the size test and goes on as an ordinary word.
    if (!walk.only_positionals && word.size() > 1 && word[0] == '-') {
        // A cluster of short flags; the first that takes a value takes the rest.
        for (std::size_t i = 1; i < word.size(); ++i) {
            const CLI::Option* option = FindOption(*walk.command, std::string("-") + word[i]);
            if (option == nullptr || !TakesValue(*option)) continue;
            // If b takes a value, "-abX" gives it X, while "-ab" leaves it waiting for the next
            // word.
            if (i + 1 < word.size()) {
                TakeValue(walk, option, word.substr(i + 1));
            } else {
                walk.wants_value = option;
            }
            return;
        }
        return;
    }
    // A subcommand can be chosen only before the first positional; after that the same word is an
    // argument.
    if (walk.positionals.empty() && !walk.only_positionals) {
        if (const CLI::App* sub = SubcommandNamed(*walk.command, word); sub != nullptr) {
            walk.command = sub;
            return;
        }
    }
    walk.positionals.push_back(word);
}

// substr stops at the end of a shorter text, which then compares unequal instead of reading past
// it.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string Line(const std::string& text, const std::string& description) {
    return description.empty() ? text : text + "\t" + description;
}

void AddCommands(std::vector<std::string>& out, const CLI::App& parent, const std::string& typed) {
    for (const CLI::App* c : VisibleCommands(parent)) {
        if (StartsWith(c->get_name(), typed)) out.push_back(Line(c->get_name(), Summary(*c)));
    }
}

// Each option is offered under all its spellings: "-" matches long and short names, "--" the long
// ones alone.
void AddOptions(std::vector<std::string>& out, const CLI::App& command, const std::string& typed) {
    std::vector<const CLI::Option*> options = CommandOptions(command);
    for (const CLI::Option* o : GlobalOptions(command)) options.push_back(o);
    for (const CLI::Option* o : options) {
        std::vector<std::string> names;
        for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
        for (const std::string& s : o->get_snames()) names.push_back("-" + s);
        for (const std::string& name : names) {
            if (StartsWith(name, typed)) out.push_back(Line(name, o->get_description()));
        }
    }
}

// A name the shells can take back as typed.
bool Completable(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

// Closes the link when the listing is done, or gives up.
struct OpenPlayer {
    // Set only once hOpenDevice has succeeded, so an early return before that closes nothing.
    bool open = false;
    OpenPlayer() = default;
    OpenPlayer(const OpenPlayer&) = delete;
    OpenPlayer& operator=(const OpenPlayer&) = delete;
    ~OpenPlayer() {
        if (open) hCloseDevice();
    }
};

// The player's names that complete typed, a player path; nothing when the player
// cannot be read (missing, busy, unformatted, or over USB, which a Tab should not wake).
void AddPlayerPaths(std::vector<std::string>& out, const Walk& walk, const std::string& typed,
                    bool directories_only) {
    if (walk.usb) return;
    const DeviceChoice device = ChooseDevice(walk.globals);
    if (device.kind != DeviceChoice::Kind::Image) return;
    struct stat st {};
    if (stat(device.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // One attempt and no waiting: a player held by another process ends the completion at once,
    // unlike AttachImage, which retries.
    if (velk_link_simulator(device.image.c_str()) != 1) return;
    OpenPlayer player;
    if (hOpenDevice() != 1) return;
    player.open = true;
    velk_volume volume{};
    if (velk_volume_info(&volume) != 1) return;

    // Nothing typed yet: paths from the root, as people write them.
    const std::size_t slash = typed.rfind('/');
    // "/Music/Ro" splits into the folder "/Music/" and the start "Ro"; a bare "Ro" has an empty
    // folder and keeps the whole word as start.
    const std::string folder = typed.empty()                ? "/"
                               : slash == std::string::npos ? ""
                                                            : typed.substr(0, slash + 1);
    // The empty word needs its own case: its folder is "/", one character longer than typed, and
    // substr would throw.
    const std::string start = typed.empty() ? "" : typed.substr(folder.size());
    try {
        Navigator nav;
        nav.GoTo(PlayerPath::Parse(folder));
        for (const Entry& e : ListCurrent()) {
            if (e.is_link() || !Completable(e.name) || !StartsWith(e.name, start)) continue;
            // Hidden names are offered only when the part after the last slash already begins with
            // a dot.
            if (e.name[0] == '.' && !StartsWith(start, ".")) continue;
            if (directories_only && !e.is_directory()) continue;
            // The folder goes back in front because a candidate stands for the whole word typed,
            // not just its last part.
            out.push_back(folder + e.name + (e.is_directory() ? "/" : ""));
        }
    } catch (const Failure&) {
        // A folder that is not there completes to nothing.
    }
}

enum class Kind { None, Player, PlayerDirectory, HostPath, HostDirectory, Command };

Kind KindOf(std::string word) {
    // Cuts the repeat mark and what follows it, so "PATH..." is looked up as "PATH".
    if (const std::size_t dots = word.find("..."); dots != std::string::npos) word.erase(dots);
    if (word == "PATH" || word == "PLAYERPATH") return Kind::Player;
    if (word == "PLAYERDIR") return Kind::PlayerDirectory;
    if (word == "HOSTPATH" || word == "IMAGE" || word == "FILE") return Kind::HostPath;
    if (word == "HOSTDIR" || word == "MOUNTPOINT") return Kind::HostDirectory;
    if (word == "COMMAND") return Kind::Command;
    return Kind::None;
}

// The kinds the argument at index may be. A positional named "SOURCE... DEST" takes
// sources first and its destination last: past the first word either may be typed.
std::vector<Kind> KindsAt(const CLI::App& command, std::size_t index) {
    for (const CLI::Option* p : Positionals(command)) {
        // Each positional uses up as many arguments as it can take, at least one; the index left
        // over counts within the next. If the first takes one, index 2 becomes index 1 of the
        // second.
        const auto most = static_cast<std::size_t>(std::max(p->get_items_expected_max(), 1));
        if (index >= most) {
            index -= most;
            continue;
        }
        std::vector<std::string> words;
        std::istringstream split(p->get_name());
        for (std::string w; split >> w;) words.push_back(w);
        if (words.empty()) return {};
        // For "PATH... HOSTDIR", index 0 gives the player kind alone, and index 1 gives both the
        // player and the host folder kind.
        if (index == 0 || words.size() == 1) return {KindOf(words.front())};
        return {KindOf(words.front()), KindOf(words.back())};
    }
    return {};
}

void AddArguments(std::vector<std::string>& out, const CLI::App& root, const Walk& walk,
                  const std::string& typed) {
    // Kept back until the loop ends, so that at most one marker is printed and it comes after the
    // candidates.
    std::optional<std::string> host;
    for (const Kind kind : KindsAt(*walk.command, walk.positionals.size())) {
        switch (kind) {
            case Kind::Player:
            case Kind::PlayerDirectory:
                AddPlayerPaths(out, walk, typed, kind == Kind::PlayerDirectory);
                break;
            case Kind::HostPath:
                host = ":files";
                break;
            case Kind::HostDirectory:
                // ":files" wins over ":dirs" in either order, as the case above overwrites and
                // this one does not.
                if (!host) host = ":dirs";
                break;
            case Kind::Command: {
                // `velk help sim create`: each word names a command below the last.
                const CLI::App* parent = &root;
                for (const std::string& w : walk.positionals) {
                    // Once a word names no command, parent stays null for the rest and nothing is
                    // offered.
                    parent = parent != nullptr ? SubcommandNamed(*parent, w) : nullptr;
                }
                if (parent != nullptr) AddCommands(out, *parent, typed);
                break;
            }
            case Kind::None:
                break;
        }
    }
    if (host) out.push_back(*host);
}

}  // namespace

std::vector<std::string> Completions(const CLI::App& root, const std::vector<std::string>& words) {
    Walk walk;
    walk.command = &root;
    const std::string typed = words.empty() ? "" : words.back();
    // The last word is the one being completed, so it is never replayed.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) Step(walk, words[i]);

    std::vector<std::string> out;
    // Comes before the option test: a word after a waiting option is its value even when it begins
    // with '-'.
    if (walk.wants_value != nullptr) {
        const std::string value = walk.wants_value->get_type_name();
        if (value == "FILE") out.push_back(":files");
        return out;
    }
    if (!walk.only_positionals && StartsWith(typed, "-")) {
        AddOptions(out, *walk.command, typed);
        return out;
    }
    // Where subcommands can be chosen, they are the only candidates; arguments are completed only
    // for a command without visible ones.
    if (!VisibleCommands(*walk.command).empty()) {
        AddCommands(out, *walk.command, typed);
        return out;
    }
    AddArguments(out, root, walk, typed);
    return out;
}

}  // namespace velk::cli
