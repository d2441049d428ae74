// velk journal: what the undo journals kept for a player hold, and the user's decision on
// one that velk would not apply by itself (it names another player, or is damaged).
#include <velk/velk.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// The journal velk would apply by itself, then the ones kept aside, those that exist.
std::vector<std::string> JournalsOf(const DeviceChoice& device) {
    // The live journal goes in first, so show and discard handle it ahead of the held ones. A
    // player with no journal at all gives an empty list, which both callers take as nothing to do.
    std::vector<std::string> found;
    const std::string live = JournalPathFor(device);
    std::error_code ec;
    // symlink_status does not follow links, so a link with no target still counts as a journal
    // here. A path whose status cannot be read has a type other than not_found and is listed too,
    // rather than silently dropped.
    if (std::filesystem::symlink_status(live, ec).type() != std::filesystem::file_type::not_found)
        found.push_back(live);
    for (std::string& held : HeldJournals(device)) found.push_back(std::move(held));
    return found;
}

// The size test has to come first: both sizes are unsigned, and a text shorter than end would make
// the subtraction wrap round to a huge offset.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Goes by the file name alone and does not open the journal. A path with neither suffix is taken
// to be the live one, so a new kind of held journal needs its own case here.
std::string StateOf(const std::string& path) {
    if (EndsWith(path, kForeignSuffix)) return "kept aside: it names another player";
    if (EndsWith(path, kDamagedSuffix)) return "kept aside: it is damaged";
    return "of a command cut short: the next velk command on this player rolls it back";
}

// The path and its state are printed before the result of the inspection is looked at, so a
// journal that cannot be read is still listed. The fields of info are used only after a result of
// 1.
void Show(const std::string& path, const std::string& player) {
    velk_journal_info info{};
    const int read = velk_journal_inspect(path.c_str(), &info);
    std::printf("%s\n  %s\n", path.c_str(), StateOf(path).c_str());
    if (read != 1) {
        std::printf("  %s\n", read == VELK_JOURNAL_DAMAGED ? "its records cannot be trusted"
                                                           : "not an undo journal velk can read");
        return;
    }
    std::printf("  command: %s\n", info.note[0] != '\0' ? info.note : "(not named)");
    std::printf("  made on: %s\n", info.version < 3 || info.player[0] == '\0'
                                       ? "(no player named: a journal of an earlier velk)"
                                       : info.player);
    std::printf("  this player: %s\n", player.c_str());
    std::printf("  blocks to restore: %d, to erase after: %d\n", info.records, info.erases);
    // Set when an earlier rollback of this journal started but did not finish.
    if (info.recovery_began != 0) std::printf("  a rollback of it was cut short\n");
}

// Only reads: the player's name comes from the chosen device and the rest from the journal files,
// with no Session made. Having no journal is a normal answer and exits as done.
int RunShow(const Globals& globals) {
    const DeviceChoice device = ChooseDevice(globals);
    const std::vector<std::string> journals = JournalsOf(device);
    if (journals.empty()) {
        std::printf("no undo journal for the %s\n", device.Describe().c_str());
        return kExitDone;
    }
    for (const std::string& path : journals) Show(path, PlayerNameFor(device));
    return kExitDone;
}

// Deletes the live journal as well as the held ones, and applies none of them. One file that
// cannot be deleted is counted as failed and the loop goes on, so the exit code comes from the
// tally of all of them.
int RunDiscard(const Globals& globals) {
    const DeviceChoice device = ChooseDevice(globals);
    const std::vector<std::string> journals = JournalsOf(device);
    if (journals.empty()) {
        std::printf("no undo journal for the %s\n", device.Describe().c_str());
        return kExitDone;
    }
    Tally tally;
    for (const std::string& path : journals) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        // remove sets ec only on a real error. A file that has gone since it was listed leaves ec
        // clear and counts as discarded.
        if (ec) {
            tally.Failed("cannot delete '" + path + "': " + ec.message());
            continue;
        }
        PrintNote(globals, "discarded '" + path + "'");
        tally.Done();
    }
    PrintNote(globals, "nothing was rolled back; check the player with: velk fsck --repair");
    return tally.Code();
}

// Works on a held journal that names another player, never on the live one or a damaged one. The
// journal is chosen before the Session is made, so the refusals for want of a journal come without
// opening one.
int RunApply(const Globals& globals, bool force) {
    const DeviceChoice device = ChooseDevice(globals);
    std::string chosen;
    for (const std::string& held : HeldJournals(device)) {
        // There is no break, so with several foreign journals the last one listed is applied. Each
        // run handles one; the others stay for the next run.
        if (EndsWith(held, kForeignSuffix)) chosen = held;
    }
    if (chosen.empty()) {
        // Nothing foreign was found, so whatever is held here is damaged. The user is told to
        // discard it instead of hearing that no journal exists.
        if (!HeldJournals(device).empty()) {
            throw Failure(
                "a damaged journal is never applied: discard it (velk journal discard), "
                "then check the player with velk fsck --repair");
        }
        throw Failure("no undo journal is kept aside for the " + device.Describe());
    }
    Session session(globals, Need::Chips);
    const std::string player = PlayerNameFor(device);
    // The library compares the player's name with the one in the journal, and force asks it to go
    // ahead despite a mismatch. Each result other than a finished rollback becomes a Failure that
    // says whether the player was changed.
    switch (velk_journal_recover_named(chosen.c_str(), player.c_str(), force ? 1 : 0)) {
        case VELK_JOURNAL_RECOVERED:
            PrintNote(globals, "rolled back the command of '" + chosen + "'; the journal is gone");
            return kExitDone;
        case VELK_JOURNAL_FOREIGN:
            throw Failure("'" + chosen +
                          "' was not made on this player; nothing was changed (apply it anyway "
                          "with: velk journal apply --force)");
        case VELK_JOURNAL_DAMAGED:
            throw Failure("'" + chosen + "' is damaged; nothing was changed");
        // The blocks are already restored and only the file is left. Deleting it is tried once
        // more here; if that fails too, the message says that the rollback is done, so that the
        // user removes the file instead of applying it again.
        case VELK_JOURNAL_NOT_REMOVED: {
            std::error_code ec;
            std::filesystem::remove(chosen, ec);
            if (!ec) {
                PrintNote(globals,
                          "rolled back the command of '" + chosen + "'; the journal is gone");
                return kExitDone;
            }
            throw Failure("the rollback is done, but the journal '" + chosen +
                          "' cannot be removed: " + ec.message() + "; remove it by hand");
        }
        default:
            throw Failure("'" + chosen +
                          "' cannot be applied yet; check the player's connection and run "
                          "velk journal apply again");
    }
}

}  // namespace

// The handlers keep globals by reference and run after this function has returned, so globals must
// outlive the registry.
void AddJournalCommands(CLI::App& app, Registry& registry, const Globals& globals) {
    CLI::App* group = AddCommand(app, "journal",
                                 "Show the undo journals kept for the player, and decide on one "
                                 "velk keeps aside (made on another player, or damaged)");
    group->require_subcommand(1);

    CLI::App* show = AddCommand(*group, "show",
                                "What each journal holds: its command, the player it names, "
                                "its blocks. The player is not opened");
    registry.Add(show, [&globals] { return RunShow(globals); });

    CLI::App* discard = AddCommand(*group, "discard",
                                   "Delete the player's journals without applying them; "
                                   "commands that change the player run again after");
    registry.Add(discard, [&globals] { return RunDiscard(globals); });

    // The parser writes the flag after this function has returned, and the handler reads it later
    // still. The shared pointer held by the handler keeps the bool alive for both.
    auto force = std::make_shared<bool>(false);
    CLI::App* apply = AddCommand(*group, "apply",
                                 "Roll back the command of a journal kept aside, then repair; "
                                 "one made on another player only with --force");
    apply->add_flag("--force", *force, "Apply it although it names another player");
    registry.Add(apply, [force, &globals] { return RunApply(globals, *force); });
}

}  // namespace velk::cli
