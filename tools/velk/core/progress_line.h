// The text of the progress line, kept to one terminal row: a line that wraps starts a
// new row at every redraw.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::cli {

// Columns the text takes: one per UTF-8 character (names reach here escaped, so there
// are no control bytes).
std::size_t DisplayWidth(std::string_view text);

// text in at most width columns: the middle gives way to '…', so both the folder it
// starts with and the file name it ends with still show.
std::string ShortenMiddle(std::string_view text, std::size_t width);

// "label  figures" in fewer columns than the terminal has (a line that fills the last
// column wraps on some terminals). The figures are parts apart by two spaces, the most
// telling first: the last ones are left out until the label has room for 16 columns,
// then the label is shortened in the middle; the line is cut where nothing else fits.
std::string FitLine(std::string_view label, std::string_view figures, std::size_t columns);

// "m:ss"
std::string Duration(double seconds);

// The terminal's width on standard error, read again after each SIGWINCH; 80 when it
// cannot be told.
class TerminalWidth {
  public:
    TerminalWidth();
    // true once after the terminal changed its size.
    bool Changed();
    std::size_t columns();

  private:
    std::size_t columns_ = 0;
};

// The whole of a command of many files, as rsync's overall progress: files done of all,
// bytes of all, the rate and the time left. Fed by whoever runs the files (put, get,
// and any other command of many files); Progress shows it on the file's line.
class OverallProgress {
  public:
    void Plan(std::uint64_t files, std::uint64_t bytes);
    void FileDone(std::uint64_t bytes);
    // "3/10 files  12.0 MiB / 40.0 MiB  1.2 MiB/s  0:23 left"; bytes_now: of the file
    // under way.
    std::string Figures(std::uint64_t bytes_now) const;
    bool planned() const { return planned_; }
    std::uint64_t files_done() const { return files_done_; }

  private:
    bool planned_ = false;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t files_done_ = 0;
    std::uint64_t bytes_done_ = 0;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace velk::cli
