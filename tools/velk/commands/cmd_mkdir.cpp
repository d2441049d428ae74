// velk mkdir: make a player directory (with -p, its missing parents too).
#include <velk/velk.h>

#include <climits>
#include <memory>
#include <vector>

#include "commands/commands.h"
#include "core/device.h"
#include "core/flash.h"
#include "core/journal.h"
#include "core/meter.h"
#include "core/player.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// Filled by the parser; parents is -p, which both allows missing parents and accepts directories
// that exist.
struct MkdirOptions {
    std::vector<std::string> paths;
    bool parents = false;
};

// The root is worded apart because it has no name of its own to show.
std::string FullMessage(const Navigator& nav) {
    if (nav.where().is_root()) return "the root directory of the player is full";
    return "the directory " + nav.where().text() + " is full";
}

// Makes name in the current directory, which holds no entry of that name.
void Make(Navigator& nav, const std::string& name) {
    // The name is checked before the flash call, so one that is refused changes nothing on the
    // player.
    CheckNewName(name);
    const PlayerPath target = nav.where().child(name);
    switch (Make_Dir_Flash(name.c_str())) {
        case 1:
            // Reported only for a directory that was really made.
            meter::DirectoryMade(name);
            return;
        case -1:
            throw Failure("not enough space on the player: a directory needs one block, " +
                          HumanSize(static_cast<std::uint32_t>(check_Flash_fat_space())) + " free");
        case -5:
            throw Failure(FullMessage(nav) + "; " + target.text() + " not made");
        default: {
            // The result code alone does not tell why the call failed. The chips are read again to
            // see whether the table has any free slot left; only then can a full player be told
            // from another error.
            const std::vector<Chip> chips = ReadChips();
            if (TakeFatCensus(chips).free_slots == 0) {
                throw Failure("cannot make " + target.text() +
                              ": the player holds as many files "
                              "and directories as it can (" +
                              std::to_string(EntryCapacity(chips)) + " in all)");
            }
            throw Failure("cannot make the directory " + target.text());
        }
    }
}

// Walks down from the root one name at a time, entering what exists and, with -p, making what does
// not. Without -p the parent must exist already and only the last name is made.
void MakePath(const MkdirOptions& o, Navigator& nav, const PlayerPath& path) {
    if (path.is_root()) {
        if (o.parents) return;
        throw Failure("the root directory exists");
    }
    // Checked before the first directory is made; otherwise -p could leave a row of new parents
    // behind and then fail on the last levels.
    if (path.names().size() > static_cast<std::size_t>(VELK_MAX_DEPTH)) {
        throw Failure(path.text() + ": it would stand " + std::to_string(path.names().size()) +
                      " levels deep, and a tree goes at most " + std::to_string(VELK_MAX_DEPTH) +
                      " levels deep; nothing made");
    }
    // The navigator is shared by all paths of the command and stands wherever the last one left
    // it.
    nav.GoRoot();
    if (!o.parents) nav.GoTo(path.parent());
    // For /A/B/C the loop starts at 0 with -p and looks at A, B and C in turn. Without -p it
    // starts at 2, with the navigator already in /A/B. The root was dealt with above, so the
    // subtraction cannot wrap.
    const std::size_t first = o.parents ? 0 : path.names().size() - 1;
    for (std::size_t i = first; i < path.names().size(); ++i) {
        const std::string& name = path.names()[i];
        const bool last = i + 1 == path.names().size();
        std::vector<Entry> entries = ListCurrent();
        if (const Entry* dir = FindDirectory(entries, name)) {
            if (!o.parents) throw Failure(nav.where().child(name).text() + " exists");
            if (!last) nav.Enter(*dir);
            continue;
        }
        // A name in use by something other than a directory can be neither entered nor made again,
        // with or without -p.
        if (FindEntry(entries, name) != nullptr) {
            throw Failure(nav.where().child(name).text() + " is a file");
        }
        Make(nav, name);
        if (last) break;
        // The list read before Make does not hold the new directory, and entering it needs its
        // entry, so the directory is read again.
        entries = ListCurrent();
        const Entry* made = FindDirectory(entries, name);
        if (made == nullptr) throw Failure("the new directory " + name + " is not listed");
        nav.Enter(*made);
    }
}

int RunMkdir(const MkdirOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    Navigator nav;
    // One Session and one Navigator serve all the paths, each of which is handed to MakePath in
    // turn.
    return ChangeEachPath(o.paths, [&](const PlayerPath& path) { MakePath(o, nav, path); });
}

}  // namespace

void AddMkdirCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<MkdirOptions>();
    CLI::App* mkdir = AddCommand(app, "mkdir", "Make player directories");
    mkdir->add_option("PATH", options->paths, "Player paths of the new directories")
        ->required()
        ->expected(1, INT_MAX);
    mkdir->add_flag("-p,--parents", options->parents,
                    "Make missing parents too; an existing directory is no error");
    registry.Add(mkdir, Journaled([options, &globals] { return RunMkdir(*options, globals); }));
}

}  // namespace velk::cli
