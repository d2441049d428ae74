// velk du: bytes held by a file or a directory tree (file sizes, not blocks).
#include <velk/velk.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/player.h"
#include "core/player_glob.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// Expands the path arguments into player paths, then locates and sizes them one after another,
// printing a line or a JSON object for each success. RunDu drives both passes with one shared
// Navigator and a Tally that collects failures, so a bad path does not stop the others. The exit
// code comes from that tally.
struct DuOptions {
    std::vector<std::string> paths{"/"};
    bool human = false;
    bool json = false;
};

// GetDirSize gets a bare entry name, so the result depends on the current directory that Locate
// left behind. Sizes pass through 32 unsigned bits before widening, so 0x80000000 counts as
// 2147483648 and not as a sign-extended value.
std::uint64_t SizeOf(const Located& found) {
    if (!found.is_root) return static_cast<std::uint32_t>(GetDirSize(found.entry.name.c_str()));
    // The root has no entry of its own to ask about: add up its entries.
    std::uint64_t sum = 0;
    for (const Entry& e : ListCurrent()) {
        sum += static_cast<std::uint32_t>(GetDirSize(e.name.c_str()));
    }
    return sum;
}

int RunDu(const DuOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    HoldTablesWhileReading();
    Navigator nav;
    Tally tally;
    std::vector<PlayerPath> paths;
    for (const std::string& text : o.paths) {
        // Handlers are tried in order: Lost ends the whole command, while another Failure is
        // recorded and the next argument is tried.
        try {
            const std::vector<PlayerPath> matches = ExpandPath(nav, text);
            paths.insert(paths.end(), matches.begin(), matches.end());
        } catch (const Lost&) {
            throw;
        } catch (const Failure& e) {
            tally.Failed(e.what());
        }
    }
    // Settled before anything is measured, so later failures cannot change the JSON shape. Two
    // arguments give an array even if one fails; a wildcard with a single match gives a bare
    // object.
    const bool several = o.paths.size() > 1 || paths.size() > 1;
    Json j;
    if (o.json && several) j.BeginArray();
    for (const PlayerPath& path : paths) {
        try {
            const Located found = Locate(nav, path);
            const std::uint64_t bytes = SizeOf(found);
            if (o.json) {
                j.BeginObject().Name("path", found.path.raw()).Unsigned("bytes", bytes).EndObject();
            } else {
                std::printf("%s\t%s\n",
                            o.human ? HumanSize(bytes).c_str() : std::to_string(bytes).c_str(),
                            found.path.text().c_str());
            }
            tally.Done();
        } catch (const Lost&) {
            throw;
        } catch (const Failure& e) {
            tally.Failed(e.what());
        }
    }
    if (o.json && several) j.EndArray();
    // When a single path fails there is no object to print, so standard output gets no JSON. An
    // array is printed even if failures left it empty.
    if (o.json && (several || !tally.AnyFailed())) std::printf("%s\n", j.Text().c_str());
    return tally.Code();
}

}  // namespace

void AddDuCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<DuOptions>();
    CLI::App* du = AddCommand(app, "du",
                              "Show the bytes held below a player directory, or by a file. "
                              "Each file counts the bytes it holds, as stored");
    // PATH may be left out, in which case the vector keeps its initial "/".
    du->add_option("PATH", options->paths,
                   "Player paths (default: /); quoted wildcards *, ?, [...] match player names")
        ->expected(0, INT_MAX);
    du->add_flag("-h,--human-readable", options->human, "Sizes in KiB, MiB");
    du->add_flag("--json", options->json, "Print JSON (bytes)");
    registry.Add(du, [options, &globals] { return RunDu(*options, globals); });
}

}  // namespace velk::cli
