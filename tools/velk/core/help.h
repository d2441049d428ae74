// The help velk gives, laid out from the parser itself so that `velk help`, `--help`,
// the man pages and the shell completions all read one description of each command:
// usage lines people can read, the global options in every command's help, the nearest
// command to a mistyped one, and plain words for a parse error.
//
// A command's description is "Summary. Details": the summary is its line in lists and
// the NAME of its man page, the whole text its help.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

// The layout of every help, the help flags (-h and --help on the root) and --version.
// Called before the commands are added: each takes its parent's layout.
void InstallHelp(CLI::App& root);

// "velk sim create".
std::string CommandPath(const CLI::App& command);
std::string Summary(const CLI::App& command);

// The commands a user may call below parent, in the order they were added (hidden
// ones such as `__complete` left out).
std::vector<const CLI::App*> VisibleCommands(const CLI::App& parent);
// The command below parent with that name, hidden ones included; nullptr if none.
const CLI::App* SubcommandNamed(const CLI::App& parent, std::string_view name);

// The visible command below parent whose name is nearest to typed (a letter or two
// off, or typed is the start of it); "" when none is near.
std::string NearestCommand(const CLI::App& parent, std::string_view typed);
// "unknown command 'lss' (did you mean 'ls'?)", for a word below parent.
std::string UnknownCommandText(const CLI::App& parent, std::string_view typed);

// An option as help and man pages show it: "-q, --quiet", or "--image" with its
// placeholder "FILE", and its description with what it needs or excludes.
struct OptionText {
    std::string names;
    std::string value;  // the placeholder, "" for a flag
    std::string description;
};
OptionText DescribeOption(const CLI::Option& option);
// false for a flag.
bool TakesValue(const CLI::Option& option);
// The named options of a command, its --help first.
std::vector<const CLI::Option*> CommandOptions(const CLI::App& command);
// The positional arguments of a command, in order.
std::vector<const CLI::Option*> Positionals(const CLI::App& command);
// For a subcommand: the options of the commands above it, which it takes as well
// (their help and --version left out); empty for the root.
std::vector<const CLI::Option*> GlobalOptions(const CLI::App& command);

// "velk put [OPTIONS] HOSTPATH... PLAYERDIR".
std::string UsageLine(const CLI::App& command);
// What `velk COMMAND --help` prints.
std::string HelpText(const CLI::App& command);

// What to say about a failed parse of the command line, for "velk: error: ...".
std::string DescribeParseError(const CLI::App& root, const CLI::ParseError& error);

}  // namespace velk::cli
