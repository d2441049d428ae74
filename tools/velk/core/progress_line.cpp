/*
 * Builds a progress line that fits one terminal row, and keeps the figures and width it needs.
 * FitLine splits its figures at two spaces, as OverallProgress::Figures writes them, so that
 * separator must stay the same in both. Widths count characters, not bytes, and cuts fall between
 * UTF-8 sequences. The signal handler merely raises a flag; TerminalWidth measures again when next
 * asked.
 */
#include "core/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/text.h"

namespace velk::cli {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // '…'

// Bytes of the form 10xxxxxx continue a character. The ellipsis E2 80 A6 thus counts as one
// column: E2 begins it and the other two continue it.
bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The byte offset where the first `columns` characters of text end.
std::size_t PrefixBytes(std::string_view text, std::size_t columns) {
    std::size_t i = 0;
    // In "aéb", 4 bytes long, the first two columns end at offset 3, because é takes both its
    // bytes along.
    for (std::size_t n = 0; i < text.size() && n < columns; ++n) {
        ++i;
        while (i < text.size() && IsContinuation(text[i])) ++i;
    }
    return i;
}

// The byte offset where the last `columns` characters of text begin.
std::size_t SuffixStart(std::string_view text, std::size_t columns) {
    std::size_t i = text.size();
    // In "aéb" the last two columns begin at offset 1, the first byte of é.
    for (std::size_t n = 0; i > 0 && n < columns; ++n) {
        --i;
        while (i > 0 && IsContinuation(text[i])) --i;
    }
    return i;
}

std::atomic<bool> g_resized{false};

extern "C" void OnWindowChange(int) {
    g_resized.store(true);
}

std::size_t AskTerminal() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* env = std::getenv("COLUMNS"); env != nullptr) {
        const long n = std::strtol(env, nullptr, 10);
        // Text that is not a number gives 0 and falls through to 80.
        if (n > 0 && n < 10000) return static_cast<std::size_t>(n);
    }
    return 80;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(c); }));
}

std::string ShortenMiddle(std::string_view text, std::size_t width) {
    if (DisplayWidth(text) <= width) return std::string(text);
    if (width == 0) return {};
    const std::size_t keep = width - 1;
    // The end holds the file name, so it keeps the larger half.
    const std::size_t head = keep / 2;
    // For a longer text, width 10 keeps 9 characters, 4 in front and 5 at the end, with one column
    // for the ellipsis.
    const std::size_t tail = keep - head;
    std::string out(text.substr(0, PrefixBytes(text, head)));
    out += kEllipsis;
    out += text.substr(SuffixStart(text, tail));
    return out;
}

std::string FitLine(std::string_view label, std::string_view figures, std::size_t columns) {
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    constexpr std::string_view kGap = "  ";
    // The figures come most telling first; the last ones give way to the name.
    std::vector<std::string_view> parts;
    // Running while at equals the size gives empty figures one empty part, so parts is not empty
    // below.
    for (std::size_t at = 0; at <= figures.size();) {
        const std::size_t gap = std::min(figures.find(kGap, at), figures.size());
        parts.push_back(figures.substr(at, gap - at));
        at = gap + kGap.size();
    }
    const std::size_t least_label = std::min<std::size_t>(16, DisplayWidth(label));
    std::string shown;
    for (;;) {
        shown.clear();
        for (const std::string_view part : parts) {
            if (!shown.empty()) shown += kGap;
            shown += part;
        }
        if (parts.size() <= 1 || DisplayWidth(shown) + kGap.size() + least_label <= room) break;
        parts.pop_back();
    }
    const std::size_t used = DisplayWidth(shown) + kGap.size();
    // Testing used < room first keeps the unsigned subtraction from wrapping. With fewer than 4
    // columns left, a longer label is dropped and the figures stand alone.
    if (used < room && room - used >= std::min<std::size_t>(4, least_label)) {
        return ShortenMiddle(label, room - used) + std::string(kGap) + shown;
    }
    return shown.substr(0, PrefixBytes(shown, room));
}

std::string Duration(double seconds) {
    std::array<char, 32> text{};
    // Infinite, NaN and negative values show as 0:00. Minutes are not folded into hours: 3700
    // seconds give 61:40.
    const long s = std::isfinite(seconds) ? std::lround(std::max(seconds, 0.0)) : 0;
    std::snprintf(text.data(), text.size(), "%ld:%02ld", s / 60, s % 60);
    return text.data();
}

TerminalWidth::TerminalWidth() {
    struct sigaction action {};
    action.sa_handler = &OnWindowChange;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
    // Measured after the handler is in place, so a resize in between still raises the flag.
    columns_ = AskTerminal();
}

bool TerminalWidth::Changed() {
    if (!g_resized.exchange(false)) return false;
    columns_ = AskTerminal();
    return true;
}

std::size_t TerminalWidth::columns() {
    Changed();
    return columns_;
}

void OverallProgress::Plan(std::uint64_t files, std::uint64_t bytes) {
    planned_ = true;
    files_ = files;
    bytes_ = bytes;
    start_ = std::chrono::steady_clock::now();
}

void OverallProgress::FileDone(std::uint64_t bytes) {
    ++files_done_;
    bytes_done_ += bytes;
}

std::string OverallProgress::Figures(std::uint64_t bytes_now) const {
    const std::uint64_t done = bytes_done_ + bytes_now;
    // A count made before the copy may fall short of what is met on the way.
    const std::uint64_t all = std::max(bytes_, done);
    const std::uint64_t files = std::max(files_, files_done_);
    std::string text = std::to_string(files_done_) + "/" + std::to_string(files) + " files";
    // A command that moves no bytes (rm) shows its count alone.
    if (all == 0) return text;
    text += "  " + HumanSize(done) + " / " + HumanSize(all);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // A done above 0 keeps the rate from being 0, by which the time left is divided. With 30 of 90
    // MiB done in 10 seconds, the rate is 3 MiB a second and 0:20 is left.
    if (elapsed > 0 && done > 0) {
        const double rate = static_cast<double>(done) / elapsed;
        text += "  " + HumanSize(static_cast<std::uint64_t>(rate)) + "/s  " +
                Duration(static_cast<double>(all - done) / rate) + " left";
    }
    return text;
}

}  // namespace velk::cli
