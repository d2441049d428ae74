// velk help [COMMAND...].
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/help.h"

namespace velk::cli {

namespace {

int RunHelp(const CLI::App& root, const std::vector<std::string>& words) {
    const CLI::App* command = &root;
    for (const std::string& word : words) {
        const CLI::App* sub = SubcommandNamed(*command, word);
        if (sub == nullptr || sub->get_group().empty()) {
            throw UsageError(UnknownCommandText(*command, word));
        }
        command = sub;
    }
    std::fputs(HelpText(*command).c_str(), stdout);
    return kExitDone;
}

}  // namespace

void AddHelpCommands(CLI::App& app, Registry& registry, const Globals&) {
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App* help = AddCommand(app, "help",
                                "Show the help of velk, or of a command. velk COMMAND --help "
                                "shows the same");
    help->add_option("COMMAND", *words, "A command, and a command below it (sim create)");
    registry.Add(help, [&app, words] { return RunHelp(app, *words); });
}

}  // namespace velk::cli
