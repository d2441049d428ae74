// velk tree: a player directory and everything below it, drawn as a tree.
#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/player.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// Totals for one whole walk: every recursion level adds to the same object. The directory named on
// the command line is not counted, because Draw counts only the entries it lists.
struct TreeCounts {
    int directories = 0;
    int files = 0;
};

// Prints whatever directory is current and takes no path of its own, so each Enter must be matched
// by a Leave before the next sibling is handled.
void Draw(Navigator& nav, const std::string& indent, TreeCounts& counts, Tally& tally) {
    // Links are dropped before the loop so that `last` is judged on printed entries alone: with a,
    // b and a trailing link, b still gets the closing corner.
    std::vector<Entry> shown;
    for (Entry& e : ListCurrent()) {
        if (!e.is_link()) shown.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const Entry& e = shown[i];
        const bool last = i + 1 == shown.size();
        std::printf("%s%s%s\n", indent.c_str(), last ? "└── " : "├── ", EscapeName(e.name).c_str());
        if (!e.is_directory()) {
            ++counts.files;
            continue;
        }
        ++counts.directories;
        // Must come before Enter: a directory that leads back up would make the recursion endless.
        // It is still printed and counted, and the walk goes on with its next sibling.
        if (nav.LeadsBack(e)) {
            tally.Failed(nav.where().child(e.name).text() +
                         ": the directory leads back to one above it (a damaged player)");
            continue;
        }
        nav.Enter(e);
        // Both pieces are four columns wide; the bar is left out under a last entry because no
        // sibling follows below it.
        Draw(nav, indent + (last ? "    " : "│   "), counts, tally);
        nav.Leave();
    }
}

int RunTree(const std::string& path, const Globals& globals) {
    Session session(globals, Need::Formatted);
    HoldTablesWhileReading();
    Navigator nav;
    const Located found = Locate(nav, PlayerPath::Parse(path));
    std::printf("%s\n", found.path.text().c_str());
    Tally tally;
    TreeCounts counts;
    if (found.entry.is_directory()) {
        // Draw lists the current directory, so a found directory other than the root is entered
        // first. A path to a file skips all this and reports 0 directories, 0 files.
        if (!found.is_root) nav.Enter(found.entry);
        Draw(nav, "", counts, tally);
    }
    std::printf("\n%d director%s, %d file%s\n", counts.directories,
                counts.directories == 1 ? "y" : "ies", counts.files, counts.files == 1 ? "" : "s");
    tally.Done();
    return tally.Code();
}

}  // namespace

void AddTreeCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    // The parser writes into this string after this function has returned, and the command reads
    // it later still, so the lambda shares ownership. `globals` is held by reference and must
    // outlive the registry.
    auto path = std::make_shared<std::string>("/");
    CLI::App* tree = AddCommand(app, "tree", "Show a player directory and everything below it");
    tree->add_option("PATH", *path, "Player path (default: /)");
    registry.Add(tree, [path, &globals] { return RunTree(*path, globals); });
}

}  // namespace velk::cli
