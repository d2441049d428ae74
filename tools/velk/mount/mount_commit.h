// When the mount's changes reach the player. The mount holds the player in one library
// batch from start to end (velk_batch_begin), inside the undo journal, so the tables
// cross the link once and every change waits in memory for a commit. A commit comes
//   - when nothing has changed for the idle time and no file is open for writing;
//   - after a file stored once the link time since the last commit reached the
//     checkpoint figure at full speed (as the meter prices it), so a long copy is
//     committed piece by piece;
//   - on fsync and fsyncdir, and when the mount ends (unmount, SIGTERM, SIGINT, SIGHUP).
// Each commit is a checkpoint of the journal: a power cut or a killed mount loses what
// changed since the last commit, which the next velk command rolls back, and never
// anything committed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/journal.h"

namespace velk::mount {

struct CommitRule {
    double idle_seconds = 2.0;
    // The command line's figure, and its VELK_CHECKPOINT_SECONDS.
    double checkpoint_seconds = cli::kCheckpointSeconds;
};

// The rule with the checkpoint figure of VELK_CHECKPOINT_SECONDS when that is set.
CommitRule DefaultCommitRule();

class Commits {
  public:
    Commits() = default;
    ~Commits();
    Commits(const Commits&) = delete;
    Commits& operator=(const Commits&) = delete;

    // Starts the journal at journal_path (none when empty: a read-only mount) and the
    // first batch; false with the reason in error.
    // player names the player in the journal, so that no other player is rolled back by it.
    bool Start(const std::string& journal_path, const std::string& player, const CommitRule& rule,
               std::string& error);

    // Runs inside the batch just before each commit (and the last), for changes that
    // belong to the commit itself.
    void BeforeEachCommit(std::function<void()> hook) { before_commit_ = std::move(hook); }

    // Something is held for the next commit.
    void Changed();
    bool pending() const { return pending_; }

    // Writes what the batch holds and begins the next: 0, or -EIO when the commit did not reach the
    // player: the journal is kept for the next velk command, and nothing more is sent.
    int Commit();
    // Commits when the idle rule says so (files_open: a file is open for writing).
    int CommitIfIdle(bool files_open);
    // After a file stored: commits when the checkpoint figure is reached.
    int CheckpointIfDue();
    // How long the loop may wait before CommitIfIdle has work, in ms; -1: no limit.
    int WaitMs(bool files_open) const;

    // The last commit and the journal's end; 0, or -EIO when something did not reach
    // the player (said in error). Safe to call twice.
    int Finish(std::string& error);
    bool lost() const { return lost_; }

  private:
    using Clock = std::chrono::steady_clock;
    int Begin();
    int CommitBatch();

    CommitRule rule_;
    std::function<void()> before_commit_;
    bool started_ = false;
    bool journaled_ = false;
    bool batched_ = false;
    bool pending_ = false;
    bool lost_ = false;
    Clock::time_point last_change_{};
    double link_at_commit_ = 0;
};

}  // namespace velk::mount
