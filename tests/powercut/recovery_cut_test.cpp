// The recovery itself cut by a power failure: a command is cut, then its recovery (the
// restores and the repair after them) is cut after each of its flash operations, an
// erase at the cut left half done, and run again uncut. The player must end as the uncut
// recovery leaves it: the same files, no free block holding data, and a put after it
// that programs no page twice.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/media_state.h"
#include "powercut/scenario.h"
#include "velk/velk.h"

namespace velk::test {
namespace {

#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kCutStride = 1;
#else
constexpr std::uint64_t kCutStride = 13;
#endif
constexpr const char* kPlayer = "the test's player";

class RecoveryCut : public ::testing::TestWithParam<CommandInGrouping> {
  protected:
    static void SetUpTestSuite() {
        std::printf("The recovery cut after every flash operation of its restores and repair%s\n",
                    kCutStride == 1 ? "" : " (every 13th in this build)");
        std::printf(
            "| command                        | command cuts | recovery cut points | "
            "violations |\n");
    }
    const Command& command() const { return MutatingCommands()[std::get<0>(GetParam())]; }

    // A committed player with the command cut after k flash operations, the library's
    // state fresh as after a replug.
    std::unique_ptr<SimPlayerFixture> CutCommand(std::uint64_t k) {
        auto sim = CommittedPlayer(sources_);
        velk_set_fast_link(std::get<1>(GetParam()) ? 1 : 0);
        EXPECT_EQ(velk_journal_begin_named(sources_.JournalPath().c_str(), kPlayer, "test"), 1);
        sim->player().CutPowerAfter(k, 0);
        command().run(sources_);
        (void)velk_journal_end();
        sim->player().RestorePower();
        Replug(*sim);
        return sim;
    }

    Sources sources_;
};

// What a later put needs of the player a recovery leaves: every free block erased.
std::vector<std::string> LaterPutViolations(SimPlayerFixture& sim, const Sources& sources) {
    std::vector<std::string> violations;
    const std::uint64_t twice = sim.player().Stats().program_twice;
    sources.Write("later.mp3", 60000, 11);
    Media().current_dir = 0;
    if (Write_A_File_To_Flash(nullptr, sources.Path("later.mp3").c_str()) != 0)
        violations.push_back("the later put failed");
    if (sim.player().Stats().program_twice != twice)
        violations.push_back("the later put programmed pages twice");
    if (velk_fsck(0, nullptr, nullptr) != 0) violations.push_back("damage after the later put");
    return violations;
}

TEST_P(RecoveryCut, EveryCutOfTheRecoveryEndsAsTheUncutRecovery) {
    const Command& c = command();
    const std::string journal = sources_.JournalPath();
    std::uint64_t operations = 0;
    {
        auto sim = CommittedPlayer(sources_);
        velk_set_fast_link(std::get<1>(GetParam()) ? 1 : 0);
        const std::uint64_t start = sim->player().nand().operations();
        ASSERT_EQ(velk_journal_begin_named(journal.c_str(), kPlayer, "test"), 1);
        c.run(sources_);
        ASSERT_EQ(velk_journal_end(), 1);
        operations = sim->player().nand().operations() - start;
    }
    ASSERT_GT(operations, 0u);

    std::uint64_t command_cuts = 0, recovery_cuts = 0, violations = 0;
    // A few cut points of the command, spread over it: each leaves another journal.
    for (const std::uint64_t k : {operations / 4, operations / 2, (3 * operations) / 4}) {
        ++command_cuts;
        Tree uncut;
        std::uint64_t recovery = 0;
        int pages_per_block = 0;
        {
            auto sim = CutCommand(k);
            pages_per_block = sim->player().nand().geometry(0).pages_per_block;
            const std::uint64_t start = sim->player().nand().operations();
            ASSERT_GE(velk_journal_recover_named(journal.c_str(), kPlayer, 0), 0);
            recovery = sim->player().nand().operations() - start;
            ASSERT_FALSE(std::filesystem::exists(journal));
            ASSERT_GE(Read_Flash_Info(), 1);
            uncut = ReadTree(sources_.scratch());
        }
        for (std::uint64_t j = 0; j < recovery; j += kCutStride) {
            auto sim = CutCommand(k);
            sim->player().CutPowerAfter(j, pages_per_block / 2);
            (void)velk_journal_recover_named(journal.c_str(), kPlayer, 0);
            sim->player().RestorePower();
            Replug(*sim);
            ++recovery_cuts;

            std::vector<std::string> found;
            const int again = velk_journal_recover_named(journal.c_str(), kPlayer, 0);
            if (again < 0) found.push_back("the recovery run again gave " + std::to_string(again));
            if (std::filesystem::exists(journal)) found.push_back("the journal outlived it");
            if (Read_Flash_Info() < 1) found.push_back("no system block after it");
            if (velk_fsck(0, nullptr, nullptr) != 0) found.push_back("the whole check is unclean");
            if (ReadTree(sources_.scratch()) != uncut)
                found.push_back("the files differ from the uncut recovery's");
            for (std::string& v : LaterPutViolations(*sim, sources_)) found.push_back(v);
            if (!found.empty()) {
                ++violations;
                ADD_FAILURE() << c.name << ": command cut after " << k << " of " << operations
                              << ", recovery cut after " << j << " of " << recovery << ": "
                              << found.front();
            }
            std::filesystem::remove(journal);
        }
    }
    std::printf("| %-30s | %12llu | %19llu | %10llu |\n",
                (std::string(c.name) + (std::get<1>(GetParam()) ? " (whole blocks)" : "")).c_str(),
                static_cast<unsigned long long>(command_cuts),
                static_cast<unsigned long long>(recovery_cuts),
                static_cast<unsigned long long>(violations));
    std::fflush(stdout);
    EXPECT_EQ(violations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Commands, RecoveryCut, CommandsInBothGroupings(), CommandInGroupingName);

}  // namespace
}  // namespace velk::test
