// velk sort: reorder player directories in place. The player plays a directory in the
// order of its table, so this is its playing order; only the table is rewritten.
#include <velk/velk.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/meter.h"
#include "core/player.h"
#include "core/player_glob.h"
#include "core/store_order.h"
#include "core/tags.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// The value of by is limited by the parser to the five known orders; grouping is set by the
// callbacks of two flags that exclude each other.
struct SortOptions {
    std::vector<std::string> paths;
    bool recursive = false;
    std::string by = "natural";
    bool reverse = false;
    Grouping grouping = Grouping::Mixed;
    bool dry_run = false;
};

// What --by track orders by: files with a track number first, by disc then track.
using TrackKey = std::optional<std::tuple<int, int>>;

// Gives the disc and track of a file in the current directory, or nothing for directories, files
// without readable tags and files whose track is 0. Tags are read by bare name, so the directory
// holding the entry must be current.
TrackKey TrackOf(const Entry& e) {
    if (e.is_directory()) return std::nullopt;
    const std::optional<Tags> tags = ReadTags(e.name);
    if (!tags || tags->track == 0) return std::nullopt;
    // A file that names no disc is on the first.
    return std::make_tuple(tags->disc == 0 ? 1 : tags->disc, tags->track);
}

// Builds the comparison for --by over indexes into entries. The name, size and time versions keep
// a reference to the vector, so it must stay alive and unchanged while the comparison is in use.
KeyBefore KeyFor(const SortOptions& o, const std::vector<Entry>& entries) {
    if (o.by == "name") {
        return
            [&entries](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; };
    }
    if (o.by == "size") {
        return
            [&entries](std::size_t a, std::size_t b) { return entries[a].size < entries[b].size; };
    }
    if (o.by == "time") {
        // A time the player cannot show (-1) goes last.
        return [&entries](std::size_t a, std::size_t b) {
            const auto known = [](std::int32_t t) { return t == -1 ? INT64_MAX : std::int64_t{t}; };
            return known(entries[a].write_time) < known(entries[b].write_time);
        };
    }
    if (o.by == "track") {
        // Tags are read once per entry here rather than in each comparison, which would open files
        // again and again during the sort. The table is shared, so copies of the comparison use
        // the same keys.
        auto keys = std::make_shared<std::vector<TrackKey>>();
        for (const Entry& e : entries) keys->push_back(TrackOf(e));
        return [keys](std::size_t a, std::size_t b) {
            const TrackKey& ka = (*keys)[a];
            const TrackKey& kb = (*keys)[b];
            // Tuples compare disc first: disc 1 track 9 comes before disc 2 track 1. With a key on
            // one side only, that side goes first. With none on either side both directions give
            // false, so the entries count as equal and natural order decides.
            if (ka && kb) return *ka < *kb;
            return ka.has_value() && !kb.has_value();
        };
    }
    // No key at all, which leaves the order to the natural comparison.
    return {};
}

// Sorts the navigator's current directory and, if asked, those below it. It keeps references only,
// so options, globals and navigator must outlive it; one object serves all paths of the command.
class Sorter {
  public:
    Sorter(const SortOptions& o, const Globals& globals, Navigator& nav)
        : o_(o), globals_(globals), nav_(nav) {}

    // The current directory, then (with -R) each one below it.
    void SortHere() {
        std::vector<Entry> entries = ListCurrent();
        // Links go before the items are built, because items, keys and the resulting order all
        // refer to entries by the same index.
        std::erase_if(entries, [](const Entry& e) { return e.is_link(); });
        std::vector<OrderItem> items;
        items.reserve(entries.size());
        for (const Entry& e : entries) items.push_back({e.name, e.is_directory()});
        OrderRule rule;
        rule.grouping = o_.grouping;
        rule.reverse = o_.reverse;
        // The comparison may refer to entries, which is why nothing changes that vector from here
        // on.
        rule.key = KeyFor(o_, entries);
        const std::vector<std::size_t> order = StoreOrder(items, rule);
        Apply(entries, order);
        if (!o_.recursive) return;
        // The walk goes through the listing taken before the reorder, so subdirectories are
        // visited in their old order and a parent is finished before its children.
        for (const Entry& e : entries) {
            if (!e.is_directory()) continue;
            // Checked before entering: a damaged directory pointing back at one above it would
            // otherwise make the recursion endless.
            if (nav_.LeadsBack(e)) {
                throw Failure(nav_.where().child(e.name).text() +
                              ": the directory leads back to one above it (a damaged player)");
            }
            nav_.Enter(e);
            SortHere();
            nav_.Leave();
        }
    }

  private:
    // Position k of order holds the index of the entry that belongs there: for a, b, c the order
    // 2, 0, 1 stores c, a, b. A dry run prints that list, even if nothing would move.
    void Apply(const std::vector<Entry>& entries, const std::vector<std::size_t>& order) {
        const std::string where = nav_.where().text();
        if (o_.dry_run) {
            std::printf("%s%s:\n", printed_ ? "\n" : "", where.c_str());
            for (const std::size_t i : order)
                std::printf("%s\n", EscapeName(entries[i].name).c_str());
            printed_ = true;
            return;
        }
        bool same = true;
        // These pointers refer to the strings inside entries, which stay untouched until the
        // library call has returned.
        std::vector<const char*> names;
        names.reserve(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            names.push_back(entries[order[k]].name.c_str());
            // Stays true only if each entry is already in its own position; then the table is not
            // written at all.
            same = same && order[k] == k;
        }
        if (same) {
            PrintNote(globals_, where + ": already in order");
            return;
        }
        switch (velk_reorder_directory(names.data(), static_cast<int>(names.size()))) {
            case VELK_REORDER_DONE:
                meter::EntriesChanged(false);
                PrintNote(globals_,
                          "sorted " + where + " (" + std::to_string(order.size()) + " entries)");
                return;
            case VELK_REORDER_MISMATCH:
                throw Failure(where + " changed while it was being sorted; not sorted");
            default:
                throw Lost("the player stopped answering while " + where +
                           " was sorted; the command will be rolled back the next time velk "
                           "reaches it");
        }
    }

    const SortOptions& o_;
    const Globals& globals_;
    Navigator& nav_;
    // Set after the first printed directory, so that a blank line separates later ones, also
    // across several paths.
    bool printed_ = false;
};

// Steps into the directory and sorts from there. The root needs no step, as it has no entry to
// enter. The navigator is left inside; each path begins with its own Locate.
void SortPath(Sorter& sorter, Navigator& nav, const PlayerPath& path) {
    const Located found = Locate(nav, path);
    if (!found.entry.is_directory()) throw Failure(path.text() + " is not a directory");
    if (!found.is_root) nav.Enter(found.entry);
    sorter.SortHere();
}

int RunSort(const SortOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    Navigator nav;
    // One sorter for all paths, so the separation of dry-run listings carries over from one path
    // to the next.
    Sorter sorter(o, globals, nav);
    const Wildcards wildcards{nav};
    return ChangeEachPath(
        o.paths, [&](const PlayerPath& path) { SortPath(sorter, nav, path); }, &wildcards);
}

}  // namespace

void AddSortCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<SortOptions>();
    CLI::App* sort = AddCommand(
        app, "sort",
        "Reorder player directories in place. The player plays a directory in the order of its "
        "table (the order ls shows): sort rewrites only that table, no file data moves. "
        "Natural order puts \"2\" before \"10\" and ignores case; the other orders fall back "
        "to it for what they leave equal");
    sort->add_option("PATH", options->paths,
                     "Player directories; quoted wildcards *, ?, [...] match player names")
        ->required()
        ->expected(1, INT_MAX);
    sort->add_flag("-R,--recursive", options->recursive, "Every directory below too");
    // The accepted words must match the branches of KeyFor: a word added only here would quietly
    // sort in natural order.
    sort->add_option("--by", options->by,
                     "natural (default); name (bytewise); track (disc and track number of the "
                     "MP3 tags, files without them after); time (oldest first); size (smallest "
                     "first)")
        ->check(CLI::IsMember({"natural", "name", "track", "time", "size"}));
    sort->add_flag("-r,--reverse", options->reverse,
                   "Reverse the order (directories put first or last stay there)");
    // Grouping is one field with three values, so each flag writes its own value through a
    // callback and the exclusion below keeps the second from overwriting the first.
    auto* dirs = sort->add_flag_callback(
        "--dirs-first", [options] { options->grouping = Grouping::DirsFirst; }, kDirsFirstHelp);
    sort->add_flag_callback(
            "--files-first", [options] { options->grouping = Grouping::FilesFirst; },
            kFilesFirstHelp)
        ->excludes(dirs);
    sort->add_flag("--dry-run", options->dry_run,
                   "Print each directory's new order and change nothing");
    registry.Add(sort, Journaled([options, &globals] { return RunSort(*options, globals); }));
}

}  // namespace velk::cli
