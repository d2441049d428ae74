// velk rm: delete player files, and with -r directories with everything in them.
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
#include "core/player_tree.h"
#include "core/progress.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// Filled by the option parser and read only once the command runs. With force, a path that is not
// on the player is passed over; every other failure is still reported.
struct RmOptions {
    std::vector<std::string> paths;
    bool recursive = false;
    bool force = false;
};

// Deletes one path, working in the directory that holds it. The tree argument belongs to the
// caller and is shared by all paths of the command: it stays empty until the first directory turns
// up, so a run that deletes only files never scans the player.
void Remove(Navigator& nav, const PlayerPath& path, const RmOptions& o,
            std::optional<std::vector<TreeEntry>>& tree) {
    // A missing path returns normally here, so the caller still counts it as done in the progress
    // display.
    if (o.force && !LocateIfPresent(nav, path)) return;
    const Located found = Locate(nav, path);
    if (found.is_root) throw Failure("the root directory is not removed (use velk format)");
    if (found.entry.is_directory() && !o.recursive) {
        throw Failure(path.text() + " is a directory (use rm -r)");
    }
    if (found.entry.is_directory()) {
        // Taken once: a deletion this command makes cannot make two entries share a chain.
        if (!tree) tree = ScanTree(nav);
        // The check comes before the delete, so a refusal leaves the directory as it was.
        CheckDeletable(*tree, path);
        // Called for its effect on the navigator, not for its result: the delete below takes a
        // bare name, so the directory holding the path must be current again after the scan.
        Locate(nav, path);
    } else {
        CheckFileDeletable(found);
    }
    if (del_file_Flash(found.entry.name.c_str()) != 1) {
        throw Failure("cannot delete " + path.text());
    }
    meter::EntriesChanged(true);
}

int RunRm(const RmOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    Navigator nav;
    Progress progress(globals.quiet);
    OverallProgress overall;
    if (progress.shown()) {
        // Matches are counted only when progress is on show, and a single match gets no overall
        // figure.
        if (const std::size_t count = CountMatches(nav, o.paths); count > 1) {
            overall.Plan(count, 0);
            progress.ShowOverall(&overall);
        }
    }
    // Declared outside the per-path callback so that the scan outlives one path: rm -r a b scans
    // once, at a.
    std::optional<std::vector<TreeEntry>> tree;
    const Wildcards wildcards{nav, o.force};
    const int code = ChangeEachPath(
        o.paths,
        [&](const PlayerPath& path) {
            try {
                Remove(nav, path, o, tree);
            } catch (const Failure&) {
                progress.Finish();  // the error gets a line of its own
                throw;
            }
            progress.Counted(path.text());
        },
        &wildcards);
    progress.Finish();
    return code;
}

}  // namespace

void AddRmCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<RmOptions>();
    CLI::App* rm = AddCommand(app, "rm", "Delete player files, and with -r directory trees");
    rm->add_option("PATH", options->paths,
                   "Player paths; quoted wildcards *, ?, [...] match player names")
        ->required()
        ->expected(1, INT_MAX);
    rm->add_flag("-r,-R,--recursive", options->recursive,
                 "Delete directories and everything in them");
    rm->add_flag("-f,--force", options->force,
                 "No error for a path that is not on the player (other failures still are)");
    // The callback shares ownership of the options, which the parser fills after this function has
    // returned. The globals are held by reference and must outlive the registry.
    registry.Add(rm, Journaled([options, &globals] { return RunRm(*options, globals); }));
}

}  // namespace velk::cli
