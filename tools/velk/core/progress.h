// Progress of one transfer on stderr (only when stderr is a terminal and -q is not
// given), fed by the library's range and step notifications; its poll turns a
// Ctrl-C or SIGTERM into the library's cancel, never into quit, which would
// commit a partial file.
#pragma once

#include <velk/velk.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/progress_line.h"

namespace velk::cli {

class Progress {
  public:
    explicit Progress(bool quiet);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The sink to pass as the transfer's window; label names the file on its line,
    // bytes is its true size (the library counts in whole 512-byte units).
    velk_progress* Begin(std::string label, std::uint64_t bytes);
    // Ends the file's line (shown complete unless the transfer stopped short).
    void End(bool completed);

    // One piece of a command of many that moves no bytes of its own (rm of many paths):
    // the overall line redrawn with its name; Finish() ends the line.
    void Counted(const std::string& label);
    void Finish();

    // For a command of many files: each file's line shows the whole too, and each End
    // counts its file there. The object must outlive this one's use of it.
    void ShowOverall(OverallProgress* overall) { overall_ = overall; }
    // true when the lines are drawn (a terminal, no -q): only then is a plan worth making.
    bool shown() const { return shown_; }

    std::uint64_t done() const { return done_; }
    std::uint64_t total() const { return total_; }

  private:
    static void OnRange(void* ctx, int pages_per_block, unsigned units);
    static void OnStep(void* ctx, int bytes);
    static int Poll(void* ctx);
    void Draw(bool final);

    bool shown_;
    TerminalWidth width_;
    OverallProgress* overall_ = nullptr;
    velk_progress sink_{};
    std::string label_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t bytes_ = 0;
    bool started_ = false;
    bool counting_ = false;  // a Counted() line is open
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace velk::cli
