// velk help [COMMAND...]; and the hidden `velk __man FOLDER` that writes the man pages.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/help.h"
#include "core/manpage.h"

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

int RunManPages(const CLI::App& root, const std::string& folder) {
    for (const ManPage& page : ManPages(root)) {
        const std::string path = folder + "/" + page.file;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << page.text;
        if (!out.flush()) throw Failure("cannot write " + path);
    }
    return kExitDone;
}

CLI::App* AddHidden(CLI::App& app, const std::string& name, const std::string& description) {
    CLI::App* command = AddCommand(app, name, description);
    command->group("");
    return command;
}

}  // namespace

void AddHelpCommands(CLI::App& app, Registry& registry, const Globals&) {
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App* help = AddCommand(app, "help",
                                "Show the help of velk, or of a command. velk COMMAND --help "
                                "shows the same");
    help->add_option("COMMAND", *words, "A command, and a command below it (sim create)");
    registry.Add(help, [&app, words] { return RunHelp(app, *words); });

    auto folder = std::make_shared<std::string>();
    CLI::App* man = AddHidden(app, "__man", "Write the man pages into a folder");
    man->add_option("FOLDER", *folder, "An existing folder")->required();
    registry.Add(man, [&app, folder] { return RunManPages(app, *folder); });
}

}  // namespace velk::cli
