/*
 * Turns the library's transfer callbacks into one status line on stderr. Begin clears the counts
 * and hands out the sink, OnRange then sets the total and restarts the clock, OnStep adds bytes
 * and redraws, and End closes the line. Counted serves commands without transfers and leaves its
 * line open until Finish. Files are counted in the overall progress whether or not a line is
 * drawn.
 */
#include "core/progress.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "core/cli_core.h"
#include "core/text.h"

namespace velk::cli {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

}  // namespace

Progress::Progress(bool quiet) : shown_(!quiet && isatty(STDERR_FILENO) == 1) {
    // The sink points back to this object, which must therefore outlive the transfer that uses it.
    sink_.ctx = this;
    sink_.on_range = &Progress::OnRange;
    sink_.on_step = &Progress::OnStep;
    sink_.poll = &Progress::Poll;
}

velk_progress* Progress::Begin(std::string label, std::uint64_t bytes) {
    label_ = std::move(label);
    bytes_ = bytes;
    done_ = 0;
    total_ = 0;
    started_ = false;
    start_ = std::chrono::steady_clock::now();
    return &sink_;
}

void Progress::End(bool completed) {
    if (overall_ != nullptr) overall_->FileDone(bytes_);
    if (!shown_ || !started_) return;
    if (completed) done_ = total_;
    Draw(true);
}

void Progress::OnRange(void* ctx, int /*pages_per_block*/, unsigned units) {
    auto* self = static_cast<Progress*>(ctx);
    // A 1000-byte file comes as 2 units, 1024 bytes, and is capped at 1000.
    self->total_ = std::min(static_cast<std::uint64_t>(units) * 512, self->bytes_);
    self->started_ = true;
    self->start_ = std::chrono::steady_clock::now();
}

void Progress::OnStep(void* ctx, int bytes) {
    auto* self = static_cast<Progress*>(ctx);
    // The last block of a file is counted whole; the line never shows more than all.
    self->done_ =
        std::min<std::uint64_t>(self->done_ + static_cast<std::uint64_t>(bytes), self->total_);
    const auto now = std::chrono::steady_clock::now();
    // A last draw older than the start means this file has no line yet, so its first step draws at
    // once, even within 100 ms of the previous file's last draw.
    const bool first = self->last_draw_ < self->start_;
    if (first || now - self->last_draw_ >= kRedrawEvery || self->width_.Changed()) {
        self->Draw(false);
    }
}

int Progress::Poll(void*) {
    return CancelRequested() ? VELK_POLL_CANCEL : VELK_POLL_CONTINUE;
}

void Progress::Counted(const std::string& label) {
    if (overall_ != nullptr) overall_->FileDone(0);
    if (!shown_ || overall_ == nullptr) return;
    counting_ = true;
    const std::string line = FitLine(label, overall_->Figures(0), width_.columns());
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
}

void Progress::Finish() {
    if (!counting_) return;
    counting_ = false;
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Progress::Draw(bool final) {
    if (!shown_) return;
    last_draw_ = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(last_draw_ - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    std::string figures;
    // End has already added the file to the overall figures, so the final line shows the file's
    // own numbers; passing done_ again would count it twice.
    if (overall_ != nullptr && overall_->planned() && !final) {
        const std::uint64_t percent = total_ > 0 ? done_ * 100 / total_ : 100;
        figures = std::to_string(percent) + "%  " + overall_->Figures(done_);
    } else {
        figures = HumanSize(done_) + " / " + HumanSize(total_);
        if (rate > 0) {
            figures += "  " + HumanSize(static_cast<std::uint64_t>(rate)) + "/s";
            if (!final) {
                // OnStep keeps done_ at or below total_, so this unsigned difference cannot wrap.
                figures += "  " + Duration(static_cast<double>(total_ - done_) / rate) + " left";
            }
        }
        if (final) figures += "  " + Duration(elapsed);
    }
    const std::string line = FitLine(label_, figures, width_.columns());
    // \r and clear-to-end: the line is redrawn in place until the file ends.
    std::fprintf(stderr, "\r%s\x1b[K%s", line.c_str(), final ? "\n" : "");
    std::fflush(stderr);
}

}  // namespace velk::cli
