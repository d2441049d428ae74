// velk mv: rename a player entry, or move entries into another directory. Only directory
// tables change: the files' blocks stay where they are.
#include <velk/velk.h>

#include <climits>
#include <memory>
#include <optional>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/meter.h"
#include "core/player.h"
#include "core/player_glob.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// Where the sources go: a directory, and the name the one source takes there (empty:
// each keeps its own).
struct Destination {
    PlayerPath dir;
    std::string new_name;
};

// DEST without a '/' stands beside the one source, as the rename in place it always was;
// an existing directory of that name there takes the source in.
Destination Beside(Navigator& nav, const PlayerPath& source, const std::string& dest) {
    if (source.is_root()) throw Failure("the root directory has no name to change");
    const PlayerPath parent = source.parent();
    nav.GoTo(parent);
    const std::vector<Entry> entries = ListCurrent();
    if (dest != source.leaf() && FindDirectory(entries, dest) != nullptr) {
        return {parent.child(dest), ""};
    }
    CheckNewName(dest);
    return {parent, dest};
}

// DEST as a path: an existing directory takes the sources in; with one source, a path
// that is not there yet is its new place and name.
Destination AtPath(Navigator& nav, const std::string& dest, std::size_t sources) {
    const PlayerPath path = PlayerPath::Parse(dest);
    const std::optional<Located> found = LocateIfPresent(nav, path);
    if (found && found->entry.is_directory()) return {path, ""};
    if (found) throw Failure(path.text() + " exists");
    if (sources > 1 || dest.back() == '/') {
        throw Failure("no such directory on the player: " + path.text());
    }
    CheckNewName(path.leaf());
    nav.GoTo(path.parent());  // throws when the new place's directory is missing
    return {path.parent(), path.leaf()};
}

// One source argument and a DEST without '/': DEST stands beside what the source names.
// A pattern that matches several takes them into the directory DEST beside them.
Destination BesideMatches(Navigator& nav, const std::string& source, const std::string& dest) {
    const std::vector<PlayerPath> matches = ExpandPath(nav, source);
    if (matches.size() == 1) return Beside(nav, matches.front(), dest);
    const PlayerPath parent = matches.front().parent();
    nav.GoTo(parent);
    if (FindDirectory(ListCurrent(), dest) == nullptr) {
        throw Failure("no such directory on the player: " + parent.child(dest).text());
    }
    return {parent.child(dest), ""};
}

std::string MoveFailure(int result, const PlayerPath& from, const PlayerPath& to) {
    switch (result) {
        case VELK_MOVE_NAME_TAKEN:
            return to.text() + " exists";
        case VELK_MOVE_INTO_ITSELF:
            return "cannot move " + from.text() + " into itself (" + to.text() + ")";
        case VELK_MOVE_NO_SLOT:
            return "the directory " + to.parent().text() + " is full; " + from.text() +
                   " not moved";
        case VELK_MOVE_BAD_NAME:
            return "'" + EscapeName(to.leaf()) + "' cannot be stored on the player";
        case VELK_MOVE_NOT_FOUND:
            return "no such file or directory on the player: " + from.text();
        default:
            return "cannot move " + from.text() + " to " + to.text();
    }
}

void MoveOne(Navigator& nav, const PlayerPath& source, const Destination& d, int dir_block) {
    const Located found = Locate(nav, source);
    if (found.is_root) throw Failure("the root directory cannot be moved");
    const std::string name = d.new_name.empty() ? found.entry.name : d.new_name;
    const PlayerPath target = d.dir.child(name);
    if (target.text() == found.path.text()) return;
    if (found.entry.is_directory() && d.dir.IsWithin(found.path)) {
        throw Failure(MoveFailure(VELK_MOVE_INTO_ITSELF, found.path, target));
    }
    const int moved = velk_move_entry(found.entry.name.c_str(), dir_block, name.c_str());
    if (moved != VELK_MOVED) throw Failure(MoveFailure(moved, found.path, target));
    meter::EntriesChanged(false);
    meter::TableChanged(dir_block);
    if (found.entry.is_directory()) meter::TableChanged(found.entry.start_block);
}

int RunMv(const std::vector<std::string>& args, const Globals& globals) {
    if (args.size() < 2) throw UsageError("mv needs PATH... DEST");
    const std::vector<std::string> sources(args.begin(), args.end() - 1);
    const std::string& dest = args.back();
    if (dest.empty()) throw UsageError("DEST is empty");
    Session session(globals, Need::Formatted);
    Navigator nav;
    const Destination d = dest.find('/') == std::string::npos && sources.size() == 1
                              ? BesideMatches(nav, sources.front(), dest)
                              : AtPath(nav, dest, CountMatches(nav, sources));
    nav.GoTo(d.dir);
    const int dir_block = nav.current_block();
    const Wildcards wildcards{nav};
    return ChangeEachPath(
        sources, [&](const PlayerPath& source) { MoveOne(nav, source, d, dir_block); }, &wildcards);
}

}  // namespace

void AddMvCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto args = std::make_shared<std::vector<std::string>>();
    CLI::App* mv = AddCommand(
        app, "mv",
        "Rename a player file or directory, or move entries into another directory (only "
        "directory tables change; no file data is copied). DEST is an existing directory "
        "that takes every PATH in, or, for one PATH, its new path. A DEST without '/' stands "
        "beside PATH: the new name in its own directory, or a directory there to move into");
    mv->add_option("PATH... DEST", *args,
                   "Player paths (quoted wildcards *, ?, [...] match player names), then where "
                   "they go")
        ->required()
        ->expected(2, INT_MAX);
    registry.Add(mv, Journaled([args, &globals] { return RunMv(*args, globals); }));
}

}  // namespace velk::cli
