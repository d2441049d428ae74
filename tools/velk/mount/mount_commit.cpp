/*
 * Keeps the mount's changes in one open batch on the player and decides when that batch is
 * committed. Start opens the journal and then the first batch, Changed notes that work is waiting
 * and since when, and each commit before the end begins the next batch at once. Finish commits
 * without beginning another and then ends the journal. A commit that fails, or that cannot begin
 * the next batch, sets lost_, and later commits answer -EIO.
 */
#include "mount/mount_commit.h"

#include <velk/velk.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace velk::mount {

CommitRule DefaultCommitRule() {
    CommitRule rule;
    rule.checkpoint_seconds = cli::CheckpointSeconds();
    return rule;
}

Commits::~Commits() {
    // Finish has run on every orderly end; this is an error path leaving the journal
    // to the next velk command.
    if (batched_) velk_batch_abort();
}

bool Commits::Start(const std::string& journal_path, const std::string& player,
                    const CommitRule& rule, std::string& error) {
    rule_ = rule;
    if (!journal_path.empty()) {
        if (velk_journal_begin_named(journal_path.c_str(), player.c_str(), "velk mount") !=
            VELK_JOURNAL_STARTED) {
            error = "cannot keep the undo journal '" + journal_path + "'; nothing was changed";
            return false;
        }
        journaled_ = true;
    }
    if (Begin() != 0) {
        // The journal is ended again, so a failed Start leaves neither batch nor journal, and
        // Finish, with started_ still false, does nothing.
        if (journaled_) velk_journal_end();
        journaled_ = false;
        error = "cannot begin a batch on the player; nothing was changed";
        return false;
    }
    started_ = true;
    return true;
}

int Commits::Begin() {
    if (velk_batch_begin() != VELK_BATCH_STARTED) return -EIO;
    batched_ = true;
    link_at_commit_ = cli::LinkSecondsFull();
    return 0;
}

void Commits::Changed() {
    pending_ = true;
    last_change_ = Clock::now();
}

int Commits::CommitBatch() {
    if (lost_) return -EIO;
    if (!batched_) return 0;
    if (before_commit_) before_commit_();
    pending_ = false;
    // Cleared before the commit, so that after a failed one the destructor does not abort a batch
    // already handed to velk_batch_commit.
    batched_ = false;
    if (velk_batch_commit() != VELK_BATCH_COMMITTED) {
        lost_ = true;
        return -EIO;
    }
    return 0;
}

int Commits::Commit() {
    if (const int r = CommitBatch(); r != 0) return r;
    if (started_ && Begin() != 0) {
        lost_ = true;
        return -EIO;
    }
    return 0;
}

int Commits::CommitIfIdle(bool files_open) {
    if (!pending_ || files_open) return 0;
    if (Clock::now() - last_change_ < std::chrono::duration<double>(rule_.idle_seconds)) return 0;
    return Commit();
}

int Commits::CheckpointIfDue() {
    if (!pending_ || cli::LinkSecondsFull() - link_at_commit_ < rule_.checkpoint_seconds) return 0;
    return Commit();
}

int Commits::WaitMs(bool files_open) const {
    if (!pending_ || files_open) return -1;
    const auto due = last_change_ + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(rule_.idle_seconds));
    // The cast drops the fraction, so one is added: 1999.6 ms left gives 2000, and the loop does
    // not wake just before CommitIfIdle is due.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
}

int Commits::Finish(std::string& error) {
    if (!started_) return 0;
    started_ = false;
    // Not Commit, which would begin another batch. The journal is ended even when this fails.
    int r = CommitBatch();
    if (journaled_) {
        journaled_ = false;
        if (velk_journal_end() != VELK_JOURNAL_CLEAN) r = -EIO;
    }
    if (r != 0) {
        error =
            "the player stopped answering; what changed since the last commit will be rolled "
            "back the next time velk reaches it";
    }
    return r;
}

}  // namespace velk::mount
