// Transfer faults under a journaled command: a token lost before the player acts on
// it, a reply or acknowledgement lost after it acted, a short or oversized count, and
// the device gone. Each command returns (with one of its own results) and the session
// reports the failure; after recovery and repair the player holds what it held before
// or what the command leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "media/media_state.h"
#include "platform/platform.h"
#include "powercut/scenario.h"
#include "velk/velk.h"

namespace velk::test {
namespace {

// A link wrapper counts the transfers between the journal and the simulated player and spoils one
// chosen transfer in one of five ways. For each command, a run without a fault first supplies the
// number of transfers and the file trees before and after. Every later run starts from a new
// player, injects one fault, ends the journal session, replugs and has the recovered player judged
// against those two trees. The wrapper must go in before the journal begins and come out after it
// ends.
enum class Fault { LostToken, LostReply, ShortCount, OversizedCount, DeviceGone };

struct FaultKind {
    Fault fault;
    const char* name;
};

constexpr FaultKind kFaults[] = {
    {Fault::LostToken, "lost before the player acts"},
    {Fault::LostReply, "lost after the player acted"},
    {Fault::ShortCount, "short count"},
    {Fault::OversizedCount, "oversized count"},
    {Fault::DeviceGone, "device gone"},
};

// Shared between the test and the link, so the test can set the fault and read the count while the
// link is in use. The default position is the largest 64-bit value, which no run reaches, so an
// untouched plan only counts.
struct FaultPlan {
    Fault fault = Fault::LostToken;
    std::uint64_t at = ~std::uint64_t{0};
    std::uint64_t seen = 0;
    bool gone = false;
};

// Sits between the journal and the player, counting every transfer that passes.
class FaultLink final : public platform::Link {
  public:
    FaultLink(std::unique_ptr<platform::Link> inner, std::shared_ptr<FaultPlan> plan)
        : inner_(std::move(inner)), plan_(std::move(plan)) {}
    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        return Pass(data.size(), count, [&] { return inner_->BulkWrite(pipe, data, count); });
    }
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        return Pass(buffer.size(), count, [&] { return inner_->BulkRead(pipe, buffer, count); });
    }
    // Pauses are passed on without being counted, so fault positions refer to reads and writes
    // alone.
    void Sleep1ms() override { inner_->Sleep1ms(); }
    std::unique_ptr<platform::Link> TakeInner() { return std::move(inner_); }

  private:
    template <typename F>
    bool Pass(std::size_t length, std::uint32_t& count, F&& transfer) {
        // Positions start at 0, and a transfer is counted whether or not it succeeds. The number
        // seen in a clean run is therefore one past the last usable position.
        const bool hit = plan_->seen++ == plan_->at;
        // Stays set, so this transfer and every later one fail, unlike the other faults, which
        // strike once.
        if (hit && plan_->fault == Fault::DeviceGone) plan_->gone = true;
        // Returns before the inner link is called: the player never sees the transfer.
        if (plan_->gone || (hit && plan_->fault == Fault::LostToken)) {
            count = 0;
            return false;
        }
        // From here on the player has really handled the transfer; the remaining faults only
        // falsify what the caller is told.
        const bool ok = transfer();
        if (!hit) return ok;
        switch (plan_->fault) {
            case Fault::LostReply:
                count = 0;
                return false;
            case Fault::ShortCount:
                // The call keeps its own success value and only the count is wrong. For a 512-byte
                // transfer the caller is told 256 here, and 1024 in the oversized case.
                count = static_cast<std::uint32_t>(length / 2);
                return ok;
            case Fault::OversizedCount:
                count = static_cast<std::uint32_t>(length + 512);
                return ok;
            default:
                return ok;
        }
    }
    std::unique_ptr<platform::Link> inner_;
    std::shared_ptr<FaultPlan> plan_;
};

void InsertFaults(const std::shared_ptr<FaultPlan>& plan) {
    platform::RewrapLink(
        Media().device_handle,
        [&](std::unique_ptr<platform::Link> inner) -> std::unique_ptr<platform::Link> {
            return std::make_unique<FaultLink>(std::move(inner), plan);
        });
}

void RemoveFaults() {
    platform::RewrapLink(Media().device_handle, [](std::unique_ptr<platform::Link> link) {
        // Only the outermost link is examined, which is why the test calls this after
        // velk_journal_end. A link of another type is handed back unchanged.
        auto* faults = dynamic_cast<FaultLink*>(link.get());
        return faults != nullptr ? faults->TakeInner() : std::move(link);
    });
}

// Results each command may give.
const std::set<int>& ResultsOf(const std::string& command) {
    // Looked up with at(), which throws for an unknown name, so a new mutating command needs a row
    // here before its fault runs can be judged.
    static const std::map<std::string, std::set<int>> results{
        {"put new", {0, 1, -1, -2, -3, -5}},
        {"put replacing", {0, 1, -1, -2, -3, -5}},
        {"put into folder", {0, 1, -1, -2, -3, -5}},
        {"rm file", {0, 1}},
        {"rm -r tree", {0, 1}},
        {"mkdir", {1, 0, -1, -5}},
        {"mv", {1, 0}},
        {"sort", {VELK_REORDER_DONE, VELK_REORDER_NO_PLAYER, VELK_REORDER_FLASH_FAILED}},
        {"mv to folder", {VELK_MOVED, VELK_MOVE_FAILED}},
        {"mv folder up", {VELK_MOVED, VELK_MOVE_FAILED}},
        {"format", {1, 0}},
        {"batch put 3", {0, -1}},
        {"batch rm -r", {1, 0}},
        {"batch mixed", {1, 0}},
        {"batch sort -R", {1, 0}},
        {"set time", {VELK_TIME_SET, VELK_TIME_NO_PLAYER}},
        {"batch as the mount", {1, 0}},
        {"batch replace aside", {1, 0}},
        {"batch mv", {1, 0}},
    };
    return results.at(command);
}

// Unoptimised and sanitizer builds try fewer transfers, to stay fast.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr int kPointsPerFault = 12;
#else
constexpr int kPointsPerFault = 4;
#endif

class TransferFaults : public ::testing::TestWithParam<CommandInGrouping> {
  protected:
    Sources sources_;
};

TEST_P(TransferFaults, EndWithAResultAndRollBackToBeforeOrAfter) {
    const Command& c = MutatingCommands()[std::get<0>(GetParam())];
    const std::string journal = sources_.JournalPath();
    Tree before;
    Tree after;
    std::uint64_t transfers = 0;
    {
        // The scope ends this player's life before the fault runs create their own.
        auto sim = CommittedPlayer(sources_);
        velk_set_fast_link(std::get<1>(GetParam()) ? 1 : 0);
        // Read before the counting link goes in, so that these transfers do not shift the fault
        // positions.
        before = ReadTree(sources_.scratch());
        auto plan = std::make_shared<FaultPlan>();
        InsertFaults(plan);
        ASSERT_EQ(velk_journal_begin(journal.c_str()), 1);
        c.run(sources_);
        ASSERT_EQ(velk_journal_end(), 1);
        // Taken before the replug and the checks, so it covers just the journaled session.
        transfers = plan->seen;
        RemoveFaults();
        Replug(*sim);
        Read_Flash_Info();
        CheckPlayer(true);
        after = ReadTree(sources_.scratch());
    }
    std::uint64_t runs = 0;
    std::uint64_t violations = 0;
    for (const FaultKind& kind : kFaults) {
        for (int i = 0; i < kPointsPerFault; ++i) {
            // Spreads the points over the whole run, and adding i keeps them distinct when there
            // are few transfers. With 120 transfers and 12 points, i = 3 gives 30 + 3 = 33, while
            // i = 11 gives 110 + 11 = 121, which is past the end and skipped.
            const std::uint64_t at = transfers * static_cast<std::uint64_t>(i) / kPointsPerFault +
                                     static_cast<std::uint64_t>(i);
            if (at >= transfers) continue;
            auto sim = CommittedPlayer(sources_);
            velk_set_fast_link(std::get<1>(GetParam()) ? 1 : 0);
            auto plan = std::make_shared<FaultPlan>();
            plan->fault = kind.fault;
            plan->at = at;
            InsertFaults(plan);
            ASSERT_EQ(velk_journal_begin(journal.c_str()), 1);
            const int result = c.run(sources_);
            // The session has to report the failure with 0, even if the command itself returned a
            // success value.
            const int ended = velk_journal_end();
            RemoveFaults();
            Replug(*sim);
            const Judgement j = RecoverAndJudge(*sim, sources_, before, after);
            ++runs;
            const bool known = ResultsOf(c.name).count(result) > 0;
            // Three independent conditions: the recovered player must match the judge's
            // expectations, the session must have reported failure, and the command must have
            // returned a result from its own row.
            const bool bad = !j.violations.empty() || ended != 0 || !known;
            violations += bad;
            if (bad) {
                // Not fatal, so the remaining faults still run and the summary line below counts
                // them all.
                ADD_FAILURE() << c.name << ", transfer " << at << " of " << transfers << " "
                              << kind.name << ": result " << result << ", session end " << ended
                              << ", " << (j.violations.empty() ? "" : j.violations.front());
            }
        }
    }
    std::printf("| %-16s%-15s | %9llu transfers | %4llu faults | %llu violations |\n", c.name,
                std::get<1>(GetParam()) ? " (whole blocks)" : "",
                static_cast<unsigned long long>(transfers), static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(violations));
}

INSTANTIATE_TEST_SUITE_P(Commands, TransferFaults, CommandsInBothGroupings(),
                         CommandInGroupingName);

}  // namespace
}  // namespace velk::test
