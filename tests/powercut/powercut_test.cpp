// Every mutating command cut by a power failure after each of its flash operations
// (every page program and every erase, an erase at the cut left half done), then
// recovered from its journal and repaired: the player must hold either what it held
// before the command or what the uncut command leaves, and nothing else.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "powercut/scenario.h"
#include "velk/velk.h"

namespace velk::test {
namespace {

// Unoptimised and sanitizer builds run every few cut points only, to stay fast.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kCutStride = 1;
#else
constexpr std::uint64_t kCutStride = 19;
#endif

struct Row {
    std::uint64_t operations = 0;
    std::uint64_t cuts = 0;
    std::uint64_t recovered = 0;
    std::uint64_t intact = 0;
    std::uint64_t complete = 0;
    std::uint64_t absent = 0;
    std::uint64_t violations = 0;
};

void PrintRow(const std::string& command, const Row& r) {
    std::printf(
        "| %-30s | %10llu | %10llu | %9llu | %9llu | %8llu / %-8llu | %10llu |\n", command.c_str(),
        static_cast<unsigned long long>(r.operations), static_cast<unsigned long long>(r.cuts),
        static_cast<unsigned long long>(r.recovered), static_cast<unsigned long long>(r.intact),
        static_cast<unsigned long long>(r.complete), static_cast<unsigned long long>(r.absent),
        static_cast<unsigned long long>(r.violations));
    std::fflush(stdout);
}

void PrintFinding(void*, const char* kind, const char* where, const char* what, int, int) {
    std::printf("  finding: %s at %s: %s\n", kind, where, what);
}

class PowerCut : public ::testing::TestWithParam<CommandInGrouping> {
  protected:
    static void SetUpTestSuite() {
        std::printf(
            "Cut after every flash operation, an erase at the cut left half done and not begun%s\n",
            kCutStride == 1 ? "" : " (every 19th operation in this build)");
        std::printf(
            "| command                        | operations | cut points | recovered | committed | "
            "complete / "
            "absent | violations |\n");
    }
    const Command& command() const { return MutatingCommands()[std::get<0>(GetParam())]; }
    Sources sources_;
};

TEST_P(PowerCut, EveryCutPointRollsBackToBeforeOrFinishes) {
    const Command& c = command();
    const std::string journal = sources_.JournalPath();

    // The uncut command under a journal: how many flash operations it makes, what it
    // leaves, and that a session without failure leaves no journal behind.
    Tree before;
    Tree after;
    std::uint64_t operations = 0;
    int pages_per_block = 0;
    {
        auto sim = CommittedPlayer(sources_);
        velk_set_fast_link(std::get<1>(GetParam()) ? 1 : 0);
        // With the order of every table: a cut leaves the old order or the new.
        before = ReadTree(sources_.scratch(), {.order = true});
        pages_per_block = sim->player().nand().geometry(0).pages_per_block;
        const std::uint64_t start = sim->player().nand().operations();
        ASSERT_EQ(velk_journal_begin(journal.c_str()), 1);
        c.run(sources_);
        ASSERT_EQ(velk_journal_end(), 1);
        EXPECT_FALSE(std::filesystem::exists(journal));
        operations = sim->player().nand().operations() - start;
        Replug(*sim);
        ASSERT_GE(Read_Flash_Info(), 1);
        // Deleting a directory gives its block back without raising the free-space
        // counter (a directory's size is 0); the checker sets the counter right.
        const int check = velk_fsck(c.deletes_directories ? 1 : 0, &PrintFinding, nullptr);
        EXPECT_TRUE(check == 0 || (c.deletes_directories && check == 1))
            << "the uncut command leaves damage";
        EXPECT_EQ(velk_fsck(0, &PrintFinding, nullptr), 0);
        after = ReadTree(sources_.scratch(), {.order = true});
    }
    ASSERT_GT(operations, 0u);
    ASSERT_NE(before, after) << "the command must change something";

    Row row;
    for (const int partial : {pages_per_block / 2, 0}) {
        for (std::uint64_t k = 0; k < operations; k += kCutStride) {
            auto sim = CommittedPlayer(sources_);
            velk_set_fast_link(std::get<1>(GetParam()) ? 1 : 0);
            ASSERT_EQ(velk_journal_begin(journal.c_str()), 1);
            sim->player().CutPowerAfter(k, partial);
            c.run(sources_);
            const int ended = velk_journal_end();
            sim->player().RestorePower();
            Replug(*sim);
            const Judgement j = RecoverAndJudge(*sim, sources_, before, after);
            ++row.cuts;
            row.recovered += j.recovered;
            row.intact += j.intact;
            row.complete += j.complete;
            row.absent += j.absent;
            const bool bad = !j.violations.empty() || ended != 0;
            row.violations += bad;
            if (bad) {
                ADD_FAILURE() << c.name << ", cut after " << k << " of " << operations
                              << " operations (erase " << partial
                              << " pages at the cut), session end " << ended << ": "
                              << (j.violations.empty() ? "" : j.violations.front());
            }
            EXPECT_FALSE(std::filesystem::exists(journal));
        }
    }
    row.operations = operations;
    PrintRow(std::string(c.name) + (std::get<1>(GetParam()) ? " (whole blocks)" : ""), row);
    EXPECT_EQ(row.violations, 0u);
}

// Two batches, the first ended by a commit that is a checkpoint (its delete's erases
// come after it, named by the fresh journal). A cut before the checkpoint's commit is done
// leaves the player as before or as at the checkpoint; one after it as at the checkpoint
// or at the end: a cut loses at most the work since the last checkpoint.
TEST(PowerCutCheckpoint, ACutLosesAtMostTheWorkSinceTheLastCheckpoint) {
    const Sources sources;
    const std::string journal = sources.JournalPath();
    const auto put = [&](const char* name) {
        return Write_A_File_To_Flash(nullptr, sources.Path(name).c_str()) == 0;
    };
    const auto first = [&] {
        velk_batch_begin();
        const bool done = del_file_Flash("song.mp3") == 1 && put("new.mp3");
        return velk_batch_commit() == 1 && done;
    };
    const auto second = [&] {
        velk_batch_begin();
        const bool done = Make_Dir_Flash("fresh") == 1 && put("a.mp3");
        return velk_batch_commit() == 1 && done;
    };
    const auto tree_after = [&](bool both, std::uint64_t* checkpoint, std::uint64_t* total) {
        auto sim = CommittedPlayer(sources);
        const std::uint64_t start = sim->player().nand().operations();
        EXPECT_EQ(velk_journal_begin(journal.c_str()), 1);
        EXPECT_TRUE(first());
        if (checkpoint != nullptr) *checkpoint = sim->player().nand().operations() - start;
        if (both) {
            EXPECT_TRUE(second());
        }
        EXPECT_EQ(velk_journal_end(), 1);
        if (total != nullptr) *total = sim->player().nand().operations() - start;
        Replug(*sim);
        EXPECT_GE(Read_Flash_Info(), 1);
        EXPECT_EQ(velk_fsck(0, &PrintFinding, nullptr), 0);
        return ReadTree(sources.scratch());
    };
    Tree before;
    {
        auto sim = CommittedPlayer(sources);
        before = ReadTree(sources.scratch());
    }
    std::uint64_t checkpoint = 0;
    std::uint64_t total = 0;
    const Tree middle = tree_after(false, nullptr, nullptr);
    const Tree after = tree_after(true, &checkpoint, &total);
    ASSERT_NE(before, middle);
    ASSERT_NE(middle, after);

    std::uint64_t cuts = 0, at_before = 0, at_checkpoint = 0, at_end = 0, violations = 0;
    for (std::uint64_t k = 0; k < total; k += kCutStride) {
        auto sim = CommittedPlayer(sources);
        ASSERT_EQ(velk_journal_begin(journal.c_str()), 1);
        sim->player().CutPowerAfter(k, 0);
        (void)(first() && second());
        (void)velk_journal_end();
        sim->player().RestorePower();
        Replug(*sim);
        // Before the checkpoint's last operation the first batch may be undone; from
        // then on it never is.
        const bool past = k >= checkpoint;
        const Judgement j =
            RecoverAndJudge(*sim, sources, past ? middle : before, past ? after : middle);
        ++cuts;
        at_before += !past && j.absent;
        at_checkpoint += past ? j.absent : j.complete;
        at_end += past && j.complete;
        if (!j.violations.empty()) {
            ++violations;
            ADD_FAILURE() << "cut after " << k << " of " << total << " operations (checkpoint at "
                          << checkpoint << "): " << j.violations.front();
        }
        EXPECT_FALSE(std::filesystem::exists(journal));
    }
    std::printf(
        "| checkpoint       | %10llu | %10llu | before %llu, at the checkpoint %llu, "
        "at the end %llu | %10llu |\n",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(cuts),
        static_cast<unsigned long long>(at_before), static_cast<unsigned long long>(at_checkpoint),
        static_cast<unsigned long long>(at_end), static_cast<unsigned long long>(violations));
    EXPECT_EQ(violations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerCut, CommandsInBothGroupings(), CommandInGroupingName);

}  // namespace
}  // namespace velk::test
