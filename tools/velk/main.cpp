// velk: manage the files on a player from a terminal.
#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "core/help.h"
#include "core/meter.h"

namespace velk::cli {

CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& description) {
    CLI::App* command = parent.add_subcommand(name, description);
    // -h belongs to df and du (sizes for people); help is --help everywhere.
    command->set_help_flag("--help", "Show this help and exit");
    // The global options (-q, -y, -n, --image) may follow the command too.
    command->fallthrough();
    command->footer(kExitCodesHelp);
    return command;
}

namespace {

// An empty argument is never the default it looks like: `--image ''` from an unset
// shell variable must not fall back to another player, nor '' to the player's root.
// The complaint about the first one, or "" when there is none.
std::string EmptyArgument(const CLI::App& command) {
    // Completion is asked about the word being typed, which may be empty.
    if (command.get_name() == "__complete") return {};
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_type_size() == 0 || option->count() == 0) continue;
        for (const std::string& value : option->results()) {
            if (!value.empty()) continue;
            const std::string name = option->get_name();
            return name + ": an empty argument names nothing" +
                   (name.front() == '-' ? " (leave the option out for the default)"
                                        : " (the player's root is /)");
        }
    }
    for (const CLI::App* sub : command.get_subcommands()) {
        if (std::string complaint = EmptyArgument(*sub); !complaint.empty()) return complaint;
    }
    return {};
}

using AddCommands = void (*)(CLI::App&, Registry&, const Globals&);

// The top-level commands one Add function makes, in the order help lists them.
struct CommandGroup {
    std::array<std::string_view, 3> names;
    AddCommands add;
    bool reads_every_command = false;  // help, man pages, completion
};

constexpr CommandGroup kGroups[] = {
    {{"sim"}, AddSimCommands},
    {{"info"}, AddInfoCommand},
    {{"format"}, AddFormatCommand},
    {{"df"}, AddDfCommand},
    {{"du"}, AddDuCommand},
    {{"ls"}, AddLsCommand},
    {{"tree"}, AddTreeCommand},
    {{"put"}, AddPutCommand},
    {{"get"}, AddGetCommand},
    {{"rm"}, AddRmCommand},
    {{"rmdir"}, AddRmdirCommand},
    {{"mkdir"}, AddMkdirCommand},
    {{"mv"}, AddMvCommand},
    {{"sort"}, AddSortCommand},
    {{"sync"}, AddSyncCommand},
    {{"dump"}, AddDumpCommands},
    {{"usb"}, AddUsbCommands},
    {{"mount", "umount"}, AddMountCommands},
    {{"fsck"}, AddFsckCommand},
    {{"journal"}, AddJournalCommands},
    {{"help", "__man", "__complete"}, AddHelpCommands, true},
};

// The groups the parser needs for a command line: building every command's options is most
// of a short command's own start. The group of the command it names; none for --version
// alone; every one for help, man pages and completion, for -h or --help before the command,
// and for anything else the scan does not know for sure, which the whole parser then judges.
std::span<const CommandGroup> GroupsNeeded(int argc, char** argv) {
    const std::span<const CommandGroup> all(kGroups);
    bool version = false;
    constexpr std::string_view kValued[] = {"--image", "--wait", "--usb"};
    constexpr std::string_view kFlags[] = {"-q", "--quiet", "-y",      "--yes",
                                           "-n", "--no",    "--meter", "--version"};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto is = [arg](std::string_view known) {
            return arg == known || (arg.starts_with(known) && arg.size() > known.size() &&
                                    arg[known.size()] == '=');
        };
        if (std::ranges::find(kValued, arg) != std::end(kValued)) {
            ++i;  // its value, whatever it looks like
            continue;
        }
        if (std::ranges::any_of(kValued, is) ||
            std::ranges::find(kFlags, arg) != std::end(kFlags)) {
            version = version || arg == "--version";
            continue;
        }
        if (arg.empty() || arg.starts_with('-')) return all;
        for (const CommandGroup& group : kGroups) {
            if (std::ranges::find(group.names, arg) != group.names.end()) {
                return group.reads_every_command ? all : std::span(&group, 1);
            }
        }
        return all;
    }
    return version ? std::span<const CommandGroup>() : all;
}

int Main(int argc, char** argv) {
    CLI::App app{
        "Manage the files on a portable flash audio player, or on a simulated one. "
        "Player paths are '/'-separated from the root and case-sensitive; the player is "
        "the image named by --image, else $VELK_IMAGE, else ./player.img, or the one "
        "on USB named by --usb",
        "velk"};
    InstallHelp(app);
    app.require_subcommand(1);
    app.footer(std::string("Run 'velk help COMMAND' (or 'velk COMMAND --help') for the help of "
                           "a command.\n") +
               kExitCodesHelp);

    Globals globals;
    app.add_option("--image", globals.image, "Simulated player image to work on")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", globals.quiet, "No progress display and no notes");
    app.add_option("--wait", globals.wait_seconds,
                   "How long to wait for a player that another process holds, a mount for "
                   "one, before giving up (default 60; 0: give up at once)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber);
    auto* yes = app.add_flag("-y,--yes", globals.yes, "Answer Yes to every question");
    app.add_flag("-n,--no", globals.no, "Answer No to every question")->excludes(yes);
    app.add_flag("--meter", globals.meter,
                 "After the command, one JSON line on stderr: its link cost and time model "
                 "(also VELK_METER=1)");

    AddUsbOption(app);
    Registry registry;
    for (const CommandGroup& group : GroupsNeeded(argc, argv)) group.add(app, registry, globals);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        PrintError(DescribeParseError(app, e));
        std::fputs("Run 'velk help' (or 'velk COMMAND --help') for usage.\n", stderr);
        return kExitUsage;
    }

    if (const std::string complaint = EmptyArgument(app); !complaint.empty()) {
        PrintError(complaint);
        return kExitUsage;
    }

    InstallCancelSignals();
    const meter::Report report(globals);
    try {
        const int code = registry.RunChosen();
        std::fflush(stdout);
        return code < 0 ? kExitUsage : code;
    } catch (const Cancelled& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "velk: %s\n", e.what());
        return kExitCancelled;
    } catch (const UsageError& e) {
        PrintError(e.what());
        return kExitUsage;
    } catch (const Failure& e) {
        std::fflush(stdout);
        PrintError(e.what());
        return kExitFailed;
    } catch (const std::exception& e) {
        PrintError(e.what());
        return kExitFailed;
    }
}

}  // namespace

}  // namespace velk::cli

int main(int argc, char** argv) {
    // Main turns every failure into its exit code; only running out of memory while it
    // reports one is left, and that must still end the program with a failure.
    try {
        return velk::cli::Main(argc, argv);
    } catch (...) {
        return velk::cli::kExitFailed;
    }
}
