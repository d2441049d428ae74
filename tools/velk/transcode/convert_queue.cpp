#include "transcode/convert_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>

#include "transcode/convert_order.h"
#include "transcode/tag_copy.h"

namespace velk::cli {

ConvertQueue::ConvertQueue(std::string ffmpeg, Mp3Quality quality, bool (*cancelled)(),
                           ConvertLimits limits)
    : ffmpeg_(std::move(ffmpeg)), quality_(quality), cancelled_(cancelled), limits_(limits) {
    if (limits_.workers == 0) limits_.workers = std::max(1U, std::thread::hardware_concurrency());
    if (limits_.files_ahead == 0) limits_.files_ahead = 3 * limits_.workers;
    workers_.reserve(limits_.workers);
    for (unsigned i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { Work(); });
}

ConvertQueue::~ConvertQueue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const pid_t pid : children_) kill(pid, SIGKILL);
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ConvertQueue::Add(const std::string& source) {
    Add(std::span<const std::string>(&source, 1));
}

void ConvertQueue::Add(std::span<const std::string> sources) {
    std::vector<std::uint64_t> work;
    work.reserve(sources.size());
    for (const std::string& source : sources) {
        struct stat st {};
        work.push_back(stat(source.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
    }
    {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < sources.size(); ++i) jobs_.emplace_back(sources[i], work[i]);
    }
    changed_.notify_all();
}

std::optional<std::size_t> ConvertQueue::NextToStart() const {
    const std::size_t end = std::min(jobs_.size(), first_open_ + limits_.files_ahead);
    std::vector<OrderCandidate> ahead;
    ahead.reserve(end - std::min(end, first_open_));
    for (std::size_t i = first_open_; i < end; ++i) {
        ahead.push_back({jobs_[i].state == State::Queued, jobs_[i].work});
    }
    const std::optional<std::size_t> pick = PickNextConversion(ahead);
    if (!pick) return std::nullopt;
    return first_open_ + *pick;
}

bool ConvertQueue::MayStart() const {
    const std::optional<std::size_t> next = NextToStart();
    if (!next) return false;
    // The next file to be stored always may start, however large: the transfer waits
    // for it, and the files held ahead may all be later ones.
    if (*next == first_open_) return true;
    return held_files_ < limits_.files_ahead && held_bytes_ < limits_.bytes_ahead;
}

void ConvertQueue::Started(void* ctx, int pid) {
    auto* self = static_cast<ConvertQueue*>(ctx);
    const std::lock_guard lock(self->mutex_);
    self->children_.insert(pid);
    if (self->stopping_) kill(pid, SIGKILL);
}

void ConvertQueue::Ended(void* ctx, int pid) {
    auto* self = static_cast<ConvertQueue*>(ctx);
    const std::lock_guard lock(self->mutex_);
    self->children_.erase(pid);
}

void ConvertQueue::Work() {
    for (;;) {
        std::size_t index = 0;
        std::string source;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || MayStart(); });
            if (stopping_) return;
            index = *NextToStart();
            jobs_[index].state = State::Running;
            source = jobs_[index].source;
            ++held_files_;
        }
        Conversion done = ConvertToMp3(ffmpeg_, source, quality_, &Started, &Ended, this);
        if (done.mp3.open() && !CopyTags(source, done.mp3.Path(), done.error)) {
            done.mp3 = TempFile();
        }
        // The entry keeps the source's time, so a later sync can tell it has not changed.
        struct stat st {};
        if (done.mp3.open() && stat(source.c_str(), &st) == 0) {
            const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
            futimens(done.mp3.fd(), times.data());
        }
        struct stat out {};
        if (done.mp3.open() && fstat(done.mp3.fd(), &out) == 0) {
            done.bytes = static_cast<std::uint64_t>(out.st_size);
        }
        {
            const std::lock_guard lock(mutex_);
            Job& job = jobs_[index];
            if (job.state == State::Dropped) {
                --held_files_;
            } else {
                job.bytes = done.bytes;
                job.result = std::move(done);
                job.state = State::Ready;
                held_bytes_ += job.bytes;
            }
        }
        changed_.notify_all();
    }
}

Conversion ConvertQueue::Take(const std::string& source) {
    std::unique_lock lock(mutex_);
    auto found = std::find_if(jobs_.begin() + static_cast<long>(first_open_), jobs_.end(),
                              [&](const Job& job) { return job.source == source; });
    if (found == jobs_.end()) {
        jobs_.emplace_back(source, 0);
        found = jobs_.end() - 1;
    }
    const auto index = static_cast<std::size_t>(found - jobs_.begin());
    for (std::size_t i = first_open_; i < index; ++i) {
        Job& passed = jobs_[i];
        if (passed.state == State::Ready) {
            held_bytes_ -= passed.bytes;
            --held_files_;
            passed.result = Conversion{};
        }
        if (passed.state != State::Taken) passed.state = State::Dropped;
    }
    first_open_ = index;
    changed_.notify_all();
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100),
                              [&] { return jobs_[index].state == State::Ready; })) {
        if (cancelled_()) return Conversion{TempFile(), "cancelled", 0};
    }
    Job& job = jobs_[index];
    Conversion result = std::move(job.result);
    held_bytes_ -= job.bytes;
    --held_files_;
    job.state = State::Taken;
    first_open_ = index + 1;
    ++taken_;
    lock.unlock();
    changed_.notify_all();
    return result;
}

ConvertQueue::Counts ConvertQueue::counts() const {
    const std::lock_guard lock(mutex_);
    Counts counts;
    counts.converted = taken_;
    for (std::size_t i = first_open_; i < jobs_.size(); ++i) {
        switch (jobs_[i].state) {
            case State::Ready:
                ++counts.ready;
                break;
            case State::Running:
                ++counts.running;
                break;
            case State::Queued:
                ++counts.queued;
                break;
            default:
                break;
        }
    }
    return counts;
}

}  // namespace velk::cli
