// velk help [COMMAND...]; and the two hidden commands the build and the shells call:
// `velk __man FOLDER` writes the man pages, `velk __complete -- WORD...` completes.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "core/complete.h"
#include "core/help.h"
#include "core/manpage.h"

namespace velk::cli {

namespace {

// Each word goes one level down from the root: "sim create" finds sim, then create below it.
// Without words the root's own help is printed.
int RunHelp(const CLI::App& root, const std::vector<std::string>& words) {
    const CLI::App* command = &root;
    for (const std::string& word : words) {
        const CLI::App* sub = SubcommandNamed(*command, word);
        // An empty group marks a command made by AddHidden; it is answered like an unknown one, so
        // "velk help __man" is a usage error.
        if (sub == nullptr || sub->get_group().empty()) {
            throw UsageError(UnknownCommandText(*command, word));
        }
        command = sub;
    }
    std::fputs(HelpText(*command).c_str(), stdout);
    return kExitDone;
}

// The folder must exist, since opening a stream creates files but not folders. A page already
// there is overwritten, and a failure leaves the pages written before it.
int RunManPages(const CLI::App& root, const std::string& folder) {
    for (const ManPage& page : ManPages(root)) {
        const std::string path = folder + "/" + page.file;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << page.text;
        // Flushing pushes the buffered text out before the test. A failed open or write leaves the
        // stream in a failed state too, so this one check covers all three.
        if (!out.flush()) throw Failure("cannot write " + path);
    }
    return kExitDone;
}

int RunComplete(const CLI::App& root, const std::vector<std::string>& words) {
    for (const std::string& line : Completions(root, words)) std::printf("%s\n", line.c_str());
    return kExitDone;
}

// CLI11 leaves a command with an empty group out of the help listing; RunHelp tests for the same
// mark.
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
    // app is captured by reference and walked only when the command runs, so subcommands added
    // after this call are found as well. It must outlive the handler.
    registry.Add(help, [&app, words] { return RunHelp(app, *words); });

    auto folder = std::make_shared<std::string>();
    CLI::App* man = AddHidden(app, "__man", "Write the man pages into a folder");
    man->add_option("FOLDER", *folder, "An existing folder")->required();
    registry.Add(man, [&app, folder] { return RunManPages(app, *folder); });

    auto typed = std::make_shared<std::vector<std::string>>();
    CLI::App* complete = AddHidden(app, "__complete", "Complete a command line for a shell");
    complete->add_option("WORD", *typed,
                         "The words after velk, after '--'; the last one is "
                         "the word being completed");
    registry.Add(complete, [&app, typed] { return RunComplete(app, *typed); });
}

}  // namespace velk::cli
