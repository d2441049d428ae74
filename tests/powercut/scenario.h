// A small simulated player holding a few committed files and folders, the mutating
// commands run against it through the C interface, and one run of a command under a
// journal with its outcome judged after recovery and repair.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fileops/host_temp.h"
#include "platform/platform.h"
#include "powercut/player_tree.h"
#include "support/sim_fixture.h"

namespace velk::test {

// Host files the commands copy to the player, below a fresh host folder.
class Sources {
  public:
    Sources();
    std::string Path(const std::string& name) const {
        return (host_.root() / "in" / name).string();
    }
    std::filesystem::path scratch() const { return host_.root() / "out"; }
    // Somewhere fast for the journal: a memory file system when the host has one.
    std::string JournalPath() const { return journal_; }
    void Write(const std::string& name, std::size_t bytes, unsigned seed) const;

  private:
    HostTempFolder host_;
    std::string journal_;
};

struct Command {
    const char* name;
    std::function<int(const Sources&)> run;
    bool deletes_directories = false;
};

// put new, put replacing, put into a folder, rm, rm -r, mkdir, mv, moves between folders,
// sort, set time, format, and batches of several of them.
const std::vector<Command>& MutatingCommands();

// Test name of the command at a parameter index: its name with every character that is
// not a letter or digit made '_'.
std::string CommandTestName(std::size_t index);

// A command's index and whether the library moves whole blocks (the fast link mode) while
// it runs: every command in both groupings, the paged one named as the command alone.
using CommandInGrouping = std::tuple<std::size_t, bool>;
inline auto CommandsInBothGroupings() {
    return ::testing::Combine(::testing::Range<std::size_t>(0, MutatingCommands().size()),
                              ::testing::Bool());
}
inline std::string CommandInGroupingName(const ::testing::TestParamInfo<CommandInGrouping>& param) {
    return CommandTestName(std::get<0>(param.param)) +
           (std::get<1>(param.param) ? "_whole_blocks" : "");
}

// A fresh player (one 4 MB chip unless told: 512 blocks of 8 KB, the system block over two),
// formatted, holding the committed files, the root current and the system block loaded.
SimOptions SmallPlayer();
std::unique_ptr<SimPlayerFixture> CommittedPlayer(const Sources& sources,
                                                  const SimOptions& options = SmallPlayer());

// As after a replug in a new process: the link opened again, the library's state fresh.
void Replug(SimPlayerFixture& sim);

struct Judgement {
    bool recovered = false;  // the journal was rolled back and the repair could finish
    bool intact = false;     // every committed file the command leaves alone is identical
    bool complete = false;   // the player holds what the uncut command leaves
    bool absent = false;     // the player holds what it held before
    std::vector<std::string> violations;
};

// After the interrupted command: recover the journal, repair, check again, and judge
// the player against before and after.
Judgement RecoverAndJudge(SimPlayerFixture& sim, const Sources& sources, const Tree& before,
                          const Tree& after);

// Checks (with repair when asked) and returns the result; kinds collects the kinds found.
int CheckPlayer(bool repair, std::vector<std::string>* kinds = nullptr);

}  // namespace velk::test
