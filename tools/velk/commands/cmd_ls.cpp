// velk ls: the entries of a player directory, in the player's own order.
#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/player.h"
#include "core/text.h"

namespace velk::cli {

namespace {

struct LsOptions {
    std::string path = "/";
    bool long_form = false;
    bool recursive = false;
    bool all = false;
    bool json = false;
};

class Lister {
  public:
    Lister(const LsOptions& o, Navigator& nav, Tally& tally) : o_(o), nav_(nav), tally_(tally) {}

    void PrintEntry(const Entry& e) {
        if (!o_.long_form) {
            std::printf("%s\n", EscapeName(e.name).c_str());
            return;
        }
        std::printf("%-4s %10u  %s  %s\n", std::string(KindOf(e.name, e.is_directory())).c_str(),
                    e.size, LocalDateTime(e.write_time).c_str(), EscapeName(e.name).c_str());
    }

    // The current directory, then (with -R) each subdirectory under a heading.
    void ListHere() {
        const std::vector<Entry> entries = ListCurrent();
        for (const Entry& e : entries) {
            if (Shown(e)) PrintEntry(e);
        }
        if (!o_.recursive) return;
        for (const Entry& e : entries) {
            if (!e.is_directory() || e.is_link()) continue;
            if (nav_.LeadsBack(e)) {
                tally_.Failed(nav_.where().child(e.name).text() +
                              ": the directory leads back to one above it (a damaged player)");
                continue;
            }
            nav_.Enter(e);
            std::printf("\n%s:\n", nav_.where().text().c_str());
            ListHere();
            nav_.Leave();
        }
    }

    void JsonEntry(Json& j, const Entry& e) {
        j.BeginObject().Name("name", e.name).String("kind", KindOf(e.name, e.is_directory()));
        j.Unsigned("size", e.size);
        if (e.write_time == -1) {
            j.Null("time");
        } else {
            j.Number("time", e.write_time);
        }
        j.Number("start_block", e.start_block);
        if (o_.recursive && e.is_directory() && !e.is_link()) {
            if (nav_.LeadsBack(e)) {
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

int RunLs(const LsOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    HoldTablesWhileReading();
    Navigator nav;
    Tally tally;
    Lister lister(o, nav, tally);
    const Located found = Locate(nav, PlayerPath::Parse(o.path));
    if (!found.entry.is_directory()) {
        if (o.json) {
            Json j;
            j.BeginObject().Name("path", found.path.raw()).BeginArray("entries");
            lister.JsonEntry(j, found.entry);
            j.EndArray().EndObject();
            std::printf("%s\n", j.Text().c_str());
        } else {
            lister.PrintEntry(found.entry);
        }
        return kExitDone;
    }
    if (!found.is_root) nav.Enter(found.entry);
    if (o.json) {
        Json j;
        j.BeginObject().Name("path", found.path.raw());
        lister.JsonEntries(j);
        j.EndObject();
        std::printf("%s\n", j.Text().c_str());
    } else {
        if (o.recursive) std::printf("%s:\n", found.path.text().c_str());
        lister.ListHere();
    }
    tally.Done();
    return tally.Code();
}

}  // namespace

void AddLsCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<LsOptions>();
    CLI::App* ls = AddCommand(app, "ls",
                              "List a player directory, or one file. Entries come in the "
                              "player's own order, its playing order, not sorted; names are "
                              "shown with control bytes escaped as \\xNN");
    ls->add_option("PATH", options->path, "Player path (default: /)");
    ls->add_flag("-l", options->long_form, "Long form: kind (d, mp3, pcm, file), size, date, name");
    ls->add_flag("-R", options->recursive, "List subdirectories too");
    ls->add_flag("-a", options->all, "Show the link entries '.' and '..' too");
    ls->add_flag("--json", options->json, "Print JSON");
    registry.Add(ls, [options, &globals] { return RunLs(*options, globals); });
}

}  // namespace velk::cli
