// velk mv: rename a player entry in place.
#include <velk/velk.h>

#include <memory>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/meter.h"
#include "core/player.h"
#include "core/text.h"

namespace velk::cli {

namespace {

struct MvOptions {
    std::string path;
    std::string new_name;
};

int RunMv(const MvOptions& o, const Globals& globals) {
    if (o.new_name.find('/') != std::string::npos) {
        throw UsageError("mv renames in place: NEWNAME is a name, not a path");
    }
    Session session(globals, Need::Formatted);
    Navigator nav;
    const Located found = Locate(nav, PlayerPath::Parse(o.path));
    if (found.is_root) throw Failure("the root directory has no name to change");
    CheckNewName(o.new_name);
    if (o.new_name == found.entry.name) return kExitDone;
    const PlayerPath target = found.path.parent().child(o.new_name);
    if (FindEntry(ListCurrent(), o.new_name) != nullptr) throw Failure(target.text() + " exists");
    if (ReName_Flash(found.entry.name.c_str(), o.new_name.c_str()) != 1) {
        throw Failure("cannot rename " + found.path.text());
    }
    meter::EntriesChanged(false);
    return kExitDone;
}

}  // namespace

void AddMvCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<MvOptions>();
    CLI::App* mv = AddCommand(app, "mv",
                              "Rename a player file or directory in place. The new name is a "
                              "name, not a path: the entry stays in its directory");
    mv->add_option("PATH", options->path, "Player path of the entry")->required();
    mv->add_option("NEWNAME", options->new_name, "Its new name (a name, not a path)")->required();
    registry.Add(mv, Journaled([options, &globals] { return RunMv(*options, globals); }));
}

}  // namespace velk::cli
