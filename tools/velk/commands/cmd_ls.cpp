// velk ls: the entries of a player directory, in the player's own order.
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/player.h"
#include "core/player_glob.h"
#include "core/tags.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// Filled by the command line parser and only read afterwards. The default path is the root, so
// velk ls without a path lists the whole top directory.
struct LsOptions {
    std::vector<std::string> paths{"/"};
    bool long_form = false;
    bool recursive = false;
    bool all = false;
    bool json = false;
    bool tags = false;
};

// The tags after the long form's name: what an MP3 file's tags hold.
std::string TagsText(const Tags& t) {
    std::string text = "  [artist: " + EscapeName(t.artist) + "; album: " + EscapeName(t.album) +
                       "; title: " + EscapeName(t.title) + "; track: ";
    // A track of 0 means that none is known and shows as a dash, while a disc of 0 is left out.
    // Track 3 of disc 2 gives "track: 3 (disc 2)]", and track 0 with disc 0 gives "track: -]".
    text += t.track == 0 ? "-" : std::to_string(t.track);
    if (t.disc != 0) text += " (disc " + std::to_string(t.disc) + ")";
    return text + "]";
}

// Keeps the shape of the object steady for readers of the JSON: a file without tags gets a null
// "tags", and an unknown track or disc, held as 0, becomes null instead of a number that looks
// real.
void JsonTags(Json& j, const std::optional<Tags>& t) {
    if (!t) {
        j.Null("tags");
        return;
    }
    j.BeginObject("tags").String("artist", t->artist).String("album", t->album);
    j.String("title", t->title);
    if (t->track == 0) {
        j.Null("track");
    } else {
        j.Number("track", t->track);
    }
    if (t->disc == 0) {
        j.Null("disc");
    } else {
        j.Number("disc", t->disc);
    }
    j.EndObject();
}

// Prints entries as text or adds them to a Json. Both forms list whatever directory the shared
// Navigator stands in, so the caller has to move it there first. The options, navigator and tally
// are held by reference and must outlive the Lister.
class Lister {
  public:
    Lister(const LsOptions& o, Navigator& nav, Tally& tally) : o_(o), nav_(nav), tally_(tally) {}

    void PrintEntry(const Entry& e) {
        if (!o_.long_form) {
            std::printf("%s\n", EscapeName(e.name).c_str());
            return;
        }
        std::string tags;
        // Tags are read by name from the current directory, so an entry has to be printed while
        // the navigator is still in the directory that holds it. Without the long form, --tags has
        // no effect on text output.
        if (o_.tags && !e.is_directory()) {
            if (const std::optional<Tags> t = ReadTags(e.name)) tags = TagsText(*t);
        }
        std::printf("%-4s %10u  %s  %s%s\n", std::string(KindOf(e.name, e.is_directory())).c_str(),
                    e.size, LocalDateTime(e.write_time).c_str(), EscapeName(e.name).c_str(),
                    tags.c_str());
    }

    // The current directory, then (with -R) each subdirectory under a heading.
    void ListHere() {
        // The list is taken once and kept across the recursion. All entries of this directory are
        // printed before the first subdirectory is entered, so each heading is followed by one
        // unbroken listing.
        const std::vector<Entry> entries = ListCurrent();
        for (const Entry& e : entries) {
            if (Shown(e)) PrintEntry(e);
        }
        if (!o_.recursive) return;
        for (const Entry& e : entries) {
            // Link entries are skipped even with -a, which only shows them: entering '.' or '..'
            // would list the same directories again without end.
            if (!e.is_directory() || e.is_link()) continue;
            // A damaged player can hold a directory that points to one of its own ancestors. It is
            // counted as failed and passed over, and the rest of the tree is still listed.
            if (nav_.LeadsBack(e)) {
                tally_.Failed(nav_.where().child(e.name).text() +
                              ": the directory leads back to one above it (a damaged player)");
                continue;
            }
            nav_.Enter(e);
            std::printf("\n%s:\n", nav_.where().text().c_str());
            ListHere();
            // Each Enter is matched by a Leave, so the next entry of this list is looked at from
            // the directory it belongs to.
            nav_.Leave();
        }
    }

    // With -R a directory's contents are nested inside its own object, by way of JsonEntries,
    // where the text form puts them under a separate heading. The two methods call each other once
    // for each level of the tree.
    void JsonEntry(Json& j, const Entry& e) {
        j.BeginObject().Name("name", e.name).String("kind", KindOf(e.name, e.is_directory()));
        j.Unsigned("size", e.size);
        // A write time of -1 stands for no usable date and is written as null.
        if (e.write_time == -1) {
            j.Null("time");
        } else {
            j.Number("time", e.write_time);
        }
        j.Number("start_block", e.start_block);
        if (o_.tags && !e.is_directory()) JsonTags(j, ReadTags(e.name));
        if (o_.recursive && e.is_directory() && !e.is_link()) {
            if (nav_.LeadsBack(e)) {
                // The mark goes in the object in place of "entries", so a reader can tell a loop
                // from an empty directory.
                j.Bool("loops_back", true);
                tally_.Failed(nav_.where().child(e.name).text() +
                              ": the directory leads back to one above it (a damaged player)");
            } else {
                nav_.Enter(e);
                JsonEntries(j);
                nav_.Leave();
            }
        }
        j.EndObject();
    }

    void JsonEntries(Json& j) {
        j.BeginArray("entries");
        for (const Entry& e : ListCurrent()) {
            if (Shown(e)) JsonEntry(j, e);
        }
        j.EndArray();
    }

  private:
    bool Shown(const Entry& e) const { return o_.all || !e.is_link(); }

    const LsOptions& o_;
    Navigator& nav_;
    Tally& tally_;
};

// One path's listing, JSON into j when asked for. A directory named among several
// gets a heading, as ls gives it.
void ListOne(const LsOptions& o, Lister& lister, Navigator& nav, const Located& found, bool heading,
             Json* j) {
    // A file is listed from the directory that holds it, without moving the navigator. In JSON it
    // is wrapped in an "entries" array of one, so files and directories have the same outer shape.
    if (!found.entry.is_directory()) {
        if (j != nullptr) {
            j->BeginObject().Name("path", found.path.raw()).BeginArray("entries");
            lister.JsonEntry(*j, found.entry);
            j->EndArray().EndObject();
        } else {
            lister.PrintEntry(found.entry);
        }
        return;
    }
    // The root has no entry to enter by; the navigator already stands there after Locate.
    if (!found.is_root) nav.Enter(found.entry);
    if (j != nullptr) {
        j->BeginObject().Name("path", found.path.raw());
        lister.JsonEntries(*j);
        j->EndObject();
    } else {
        if (heading || o.recursive) std::printf("%s:\n", found.path.text().c_str());
        lister.ListHere();
    }
}

// Works in two passes: the first finds every path and sorts it into files or directories, the
// second lists them. A path that cannot be found is counted as failed and does not keep the others
// from being listed.
int RunLs(const LsOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    HoldTablesWhileReading();
    Navigator nav;
    Tally tally;
    Lister lister(o, nav, tally);
    bool several = o.paths.size() > 1;
    // Files named come first, then the directories, each under its heading, as ls does.
    std::vector<Located> files;
    std::vector<Located> dirs;
    for (const std::string& text : o.paths) {
        try {
            const std::vector<PlayerPath> matches = ExpandPath(nav, text);
            // One wildcard can make several listings of a single argument: a pattern that matches
            // three directories gives each of them a heading, and turns the JSON into an array.
            several = several || matches.size() > 1;
            for (const PlayerPath& path : matches) {
                Located found = Locate(nav, path);
                (found.entry.is_directory() ? dirs : files).push_back(std::move(found));
            }
        } catch (const Lost&) {
            // This handler must stand before the one for Failure. Lost ends the whole command,
            // since going on to the next path makes no sense then, while another Failure concerns
            // one path only.
            throw;
        } catch (const Failure& e) {
            tally.Failed(e.what());
        }
    }
    Json json;
    Json* j = o.json ? &json : nullptr;
    if (j != nullptr && several) j->BeginArray();
    bool first = true;
    for (const std::vector<Located>* group : {&files, &dirs}) {
        for (const Located& found : *group) {
            // A blank line parts a directory from whatever was printed before it; files follow one
            // another without a gap.
            if (j == nullptr && !first && found.entry.is_directory()) std::printf("\n");
            first = false;
            // The first pass and the listing before this one have moved the navigator, so it is
            // brought back to where this path is found.
            Locate(nav, found.path);
            ListOne(o, lister, nav, found, several, j);
            tally.Done();
        }
    }
    if (j != nullptr) {
        if (several) j->EndArray();
        // Several paths print an array even if none was found, which gives an empty one. A single
        // path that failed prints no JSON at all, only its error in the tally.
        if (several || !files.empty() || !dirs.empty()) std::printf("%s\n", j->Text().c_str());
    }
    return tally.Code();
}

}  // namespace

void AddLsCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    // Shared with the handler, because the parser fills the options and the handler reads them
    // after this function has returned.
    auto options = std::make_shared<LsOptions>();
    CLI::App* ls = AddCommand(app, "ls",
                              "List a player directory, or one file. Entries come in the "
                              "player's own order, its playing order, not sorted; names are "
                              "shown with control bytes escaped as \\xNN");
    ls->add_option("PATH", options->paths,
                   "Player paths (default: /); quoted wildcards *, ?, [...] match player names")
        ->expected(0, INT_MAX);
    ls->add_flag("-l", options->long_form, "Long form: kind (d, mp3, pcm, file), size, date, name");
    ls->add_flag("-R", options->recursive, "List subdirectories too");
    ls->add_flag("-a", options->all, "Show the link entries '.' and '..' too");
    ls->add_flag("--json", options->json, "Print JSON");
    ls->add_flag("--tags", options->tags,
                 "With -l or --json: the artist, album, title and track of MP3 files' tags, "
                 "read from the blocks that hold them");
    registry.Add(ls, [options, &globals] { return RunLs(*options, globals); });
}

}  // namespace velk::cli
