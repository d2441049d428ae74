// velk rmdir: delete empty player directories.
#include <velk/velk.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/meter.h"
#include "core/player.h"
#include "core/text.h"

namespace velk::cli {

namespace {

struct RmdirOptions {
    std::vector<std::string> paths;
};

// Refuses the root, files and directories with content, in that order, and deletes only after all
// three checks. There is no recursive form; the error for a full directory points to rm -r.
void RemoveEmpty(Navigator& nav, const PlayerPath& path) {
    const Located found = Locate(nav, path);
    if (found.is_root) throw Failure("the root directory is not removed (use velk format)");
    if (!found.entry.is_directory()) throw Failure(path.text() + " is not a directory");
    // The listing works on the current directory, so the navigator has to step inside to see the
    // content.
    nav.Enter(found.entry);
    const std::vector<Entry> entries = ListCurrent();
    // Leaves before judging the content: the delete by bare name needs the parent as current
    // directory, and the error path then also ends there.
    nav.Leave();
    // Link entries do not count as content. A directory listing nothing but links is empty; one
    // file or subdirectory beside them is enough to refuse.
    if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return !e.is_link(); })) {
        throw Failure(path.text() + ": directory not empty (use rm -r)");
    }
    if (del_file_Flash(found.entry.name.c_str()) != 1) {
        throw Failure("cannot delete " + path.text());
    }
    meter::EntriesChanged(true);
}

int RunRmdir(const RmdirOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    Navigator nav;
    const Wildcards wildcards{nav};
    return ChangeEachPath(
        o.paths, [&](const PlayerPath& path) { RemoveEmpty(nav, path); }, &wildcards);
}

}  // namespace

void AddRmdirCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<RmdirOptions>();
    CLI::App* rmdir = AddCommand(app, "rmdir", "Delete empty player directories");
    rmdir
        ->add_option("PATH", options->paths,
                     "Player paths; quoted wildcards *, ?, [...] match player names")
        ->required()
        ->expected(1, INT_MAX);
    // Options are shared with the callback because parsing fills them after this function returns.
    registry.Add(rmdir, Journaled([options, &globals] { return RunRmdir(*options, globals); }));
}

}  // namespace velk::cli
