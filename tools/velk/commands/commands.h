// How commands join the program: each cmd_*.cpp adds its subcommand to the parser
// and hands the registry what to run when that subcommand was chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <utility>
#include <vector>

#include "core/cli_core.h"

namespace velk::cli {

class Registry {
  public:
    using Run = std::function<int()>;
    void Add(CLI::App* command, Run run) { commands_.emplace_back(command, std::move(run)); }
    // Runs the command the user chose; -1 when none was.
    int RunChosen() const {
        for (const auto& [command, run] : commands_) {
            if (command->parsed()) return run();
        }
        return -1;
    }

  private:
    std::vector<std::pair<CLI::App*, Run>> commands_;
};

// A subcommand with the conventions every velk command shares.
CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& description);

void AddSimCommands(CLI::App& app, Registry& registry, const Globals& globals);
void AddInfoCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddFormatCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddDfCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddDuCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddLsCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddTreeCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddPutCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddGetCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddRmCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddRmdirCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddMkdirCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddMvCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddSortCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddSyncCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddDumpCommands(CLI::App& app, Registry& registry, const Globals& globals);
// The global --usb, which every command takes (so it is no part of the usb commands).
void AddUsbOption(CLI::App& app);
void AddUsbCommands(CLI::App& app, Registry& registry, const Globals& globals);
void AddMountCommands(CLI::App& app, Registry& registry, const Globals& globals);
void AddFsckCommand(CLI::App& app, Registry& registry, const Globals& globals);
void AddJournalCommands(CLI::App& app, Registry& registry, const Globals& globals);
void AddHelpCommands(CLI::App& app, Registry& registry, const Globals& globals);

}  // namespace velk::cli
