// velk format: a new, empty file system on the player.
#include <velk/velk.h>

#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "core/answers.h"
#include "core/device.h"
#include "core/journal.h"
#include "core/meter.h"
#include "core/text.h"

namespace velk::cli {

namespace {

struct FormatOptions {
    bool full = false;
};

int RunFormat(const FormatOptions& o, const Globals& globals) {
    Session session(globals, Need::Chips);
    Answers answers(globals.answer());
    const bool asked = answers.WouldAsk();
    if (!answers.Confirm("format the " + session.device().Describe() +
                         "? Every file on it is lost.")) {
        // An answer, not a fault: said as such, with the way to a Yes when none was asked.
        if (asked || globals.no) {
            std::fputs("velk: not formatted\n", stderr);
        } else {
            std::fputs("velk: not formatted (no terminal to ask on; -y formats)\n", stderr);
        }
        return kExitFailed;
    }
    PromiseFormat(session.device());
    // Every command that changes the player has been rolled back or finished before this
    // one began (journal.h), so a block the old bitmap calls free is erased.
    const int formatted = o.full ? Low_Level_Format_Flash() : velk_format_quick();
    if (formatted != 1) {
        throw Failure(
            "the format failed: the player did not report its chips; the next velk command "
            "on it finishes the format");
    }
    FormatKept(session.device());
    meter::Formatted();
    std::printf("formatted: %s free of %s\n",
                HumanSize(static_cast<std::uint32_t>(check_Flash_fat_space())).c_str(),
                HumanSize(static_cast<std::uint32_t>(Total_Flash_space())).c_str());
    return kExitDone;
}

}  // namespace

void AddFormatCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<FormatOptions>();
    CLI::App* format =
        AddCommand(app, "format",
                   "Lay out a new, empty file system on the player. Every file on it is lost: "
                   "velk asks first, unless -y answers Yes");
    format->add_flag("--full", options->full,
                     "Erase every block the new file system leaves free, not only those the old "
                     "one used: for a player that other software has written, which may leave "
                     "free blocks holding data");
    // Not journaled: a format cut short is finished, not rolled back.
    registry.Add(format, [options, &globals] { return RunFormat(*options, globals); });
}

}  // namespace velk::cli
