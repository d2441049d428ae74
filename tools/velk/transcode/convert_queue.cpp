/*
 * Worker threads turn queued sources into MP3s while the caller collects them with Take. Add
 * appends jobs; each worker sleeps in Work until MayStart allows a start, claims a file or a piece
 * with StartNext, and encodes with the mutex released. Whole files go straight to Complete, while
 * pieces pass through PieceDone, and the worker that finishes the last one splices them first.
 * Jobs, counters and the window that begins at first_open_ are guarded by mutex_; progress counts
 * and the stop flag are read atomically outside it. Jobs are named by index across unlocked
 * stretches, because jobs_ may reallocate as it grows.
 */
#include "transcode/convert_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "transcode/convert_order.h"
#include "transcode/tag_copy.h"

namespace velk::cli {

ConvertQueue::ConvertQueue(Mp3Quality quality, bool (*cancelled)(), ConvertLimits limits)
    : quality_(quality), cancelled_(cancelled), limits_(limits) {
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one worker.
    // With 8 workers and no limit given, the window below becomes 24 files.
    if (limits_.workers == 0) limits_.workers = std::max(1U, std::thread::hardware_concurrency());
    if (limits_.files_ahead == 0) limits_.files_ahead = 3 * limits_.workers;
    // Sized before any thread starts and not resized afterwards: running conversions hold pointers
    // into it.
    done_.assign(limits_.workers, 0);
    workers_.reserve(limits_.workers);
    // Threads start last, since Work uses the limits, the jobs and done_ at once.
    for (unsigned i = 0; i < limits_.workers; ++i) workers_.emplace_back([this, i] { Work(i); });
}

ConvertQueue::~ConvertQueue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        // stopping_ wakes and ends the waiting workers; stop_ reaches the conversions in progress,
        // which do not take the mutex.
        std::atomic_ref<int>(stop_).store(1, std::memory_order_relaxed);
    }
    changed_.notify_all();
    // Joining here keeps the mutex, the jobs and done_ alive until no worker can touch them.
    for (std::thread& worker : workers_) worker.join();
}

void ConvertQueue::Add(const std::string& source) {
    Add(std::span<const std::string>(&source, 1));
}

void ConvertQueue::Add(std::span<const std::string> sources) {
    // Sizes and headers are read before the lock is taken, so slow file access does not hold up
    // the workers. A source that cannot be examined gets work 0: it is still queued, but ranks
    // behind the longer ones.
    std::vector<std::uint64_t> work;
    std::vector<std::optional<SplitSource>> split;
    work.reserve(sources.size());
    split.reserve(sources.size());
    for (const std::string& source : sources) {
        struct stat st {};
        work.push_back(stat(source.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
        split.push_back(limits_.pieces && limits_.workers > 1 ? ReadSplitSource(source)
                                                              : std::nullopt);
        // The encoder's time goes by the length, not by how well the source compressed.
        if (split.back()) work.back() = SplitWork(*split.back());
    }
    {
        // One lock for the batch: a worker woken halfway would choose the longest of only the
        // files added so far.
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            jobs_.emplace_back(sources[i], work[i], split[i]);
        }
    }
    changed_.notify_all();
}

std::uint64_t ConvertQueue::Uncarved(const Job& job) {
    // For cut jobs only, as frames is the divisor. With work 900, 300 frames and 100 carved, 900 *
    // 200 / 300 leaves 600.
    return job.state == State::Running ? job.work * (job.frames - job.carved) / job.frames : 0;
}

std::uint64_t ConvertQueue::NextPiece(const Job& job, std::uint64_t open_work) const {
    return NextPieceFrames({*job.split, job.work, open_work, limits_.workers},
                           job.frames - job.carved);
}

std::optional<std::size_t> ConvertQueue::NextToStart() const {
    // The window is the half-open range from first_open_ to end; it is empty once every job has
    // been passed.
    const std::size_t end = std::min(jobs_.size(), first_open_ + limits_.files_ahead);
    std::vector<OrderCandidate> ahead;
    ahead.reserve(end - std::min(end, first_open_));
    std::optional<std::uint64_t> open;  // counted only when a cut file has pieces to give
    for (std::size_t i = first_open_; i < end; ++i) {
        const Job& job = jobs_[i];
        OrderCandidate candidate{job.state == State::Queued, job.work};
        if (job.state == State::Running && job.Cut()) {
            // A cut file stays a candidate while it has frames to give, but competes with the size
            // of its next piece, not of the whole. With work 900 and 300 frames, a next piece of
            // 100 frames ranks as 300.
            candidate = {job.PiecesLeft(), 0};
            if (job.PiecesLeft()) {
                if (!open) open = OpenWork();
                candidate.work = job.work * NextPiece(job, *open) / job.frames;
            }
        }
        ahead.push_back(candidate);
    }
    const std::optional<std::size_t> pick = PickNextConversion(ahead);
    if (!pick) return std::nullopt;
    // The pick counts from the start of the window, so it is shifted back to an index into jobs_.
    return first_open_ + *pick;
}

std::uint64_t ConvertQueue::Left(std::uint64_t work, std::uint64_t samples, int worker) const {
    // Without a worker or a length there is no progress to measure, so all the work counts as
    // left.
    if (worker < 0 || samples == 0) return work;
    // The count is capped at samples, or the subtraction below could wrap around. With work 600,
    // 1000 samples and 250 done, 450 is left.
    const std::uint64_t done =
        std::min(samples, std::atomic_ref<std::uint64_t>(done_[static_cast<std::size_t>(worker)])
                              .load(std::memory_order_relaxed));
    return work - work * done / samples;
}

std::uint64_t ConvertQueue::OpenWork() const {
    const std::size_t end = std::min(jobs_.size(), first_open_ + limits_.files_ahead);
    std::uint64_t work = 0;
    for (std::size_t i = first_open_; i < end; ++i) {
        const Job& job = jobs_[i];
        if (!job.Cut() && job.state == State::Queued) work += job.work;
        if (!job.Cut() && job.state == State::Running) {
            // Progress can be weighed only against a known length; a running file without one
            // counts in full until it ends.
            work += job.split ? Left(job.work, job.split->samples, job.worker) : job.work;
        }
        if (!job.Cut()) continue;
        // A cut file counts with what no piece has yet, and what its pieces have left;
        // once all are in, nothing (its splice is short).
        work += Uncarved(job);
        for (const Piece& piece : job.pieces) {
            if (piece.state != State::Running) continue;
            const std::uint64_t to = piece.range.last ? job.split->samples : piece.range.ToSample();
            // Capped so that the unsigned length of the piece cannot go below zero.
            const std::uint64_t from = std::min(to, piece.range.FromSample());
            work += Left(piece.work, to - from, piece.worker);
        }
    }
    return work;
}

bool ConvertQueue::MayStart() const {
    const std::optional<std::size_t> next = NextToStart();
    if (!next) return false;
    // The next file to be stored always may start, however large: the transfer waits
    // for it, and the files held ahead may all be later ones. A piece of a file already
    // started holds nothing more.
    if (*next == first_open_ || jobs_[*next].state == State::Running) return true;
    // held_bytes_ grows only when a conversion completes, so those already running can still carry
    // it past the ceiling. The limit stops new starts, not work in progress.
    return held_files_ < limits_.files_ahead && held_bytes_ < limits_.bytes_ahead;
}

// Takes the next frames off a cut job; frames must be set already. carved advances to the end of
// the range PieceAt returned, so the following piece begins exactly there, whatever length was
// asked for.
void ConvertQueue::Carve(Job& job, std::uint64_t piece_frames, unsigned worker) {
    Piece piece;
    piece.range =
        PieceAt(job.carved, piece_frames, job.frames, MinPieceFrames(job.split->sample_rate));
    piece.work = job.work * (piece.range.end_frame - piece.range.first_frame) / job.frames;
    piece.worker = static_cast<int>(worker);
    job.carved = piece.range.end_frame;
    job.pieces.push_back(std::move(piece));
}

// Needs mutex_ held since MayStart returned true: that is what guarantees NextToStart has a value
// to dereference.
ConvertQueue::Task ConvertQueue::StartNext(unsigned worker) {
    const std::size_t index = *NextToStart();
    Job& job = jobs_[index];
    Task task{index, job.source, std::nullopt, {}};
    // Cleared before the job is tied to this worker, or Left would credit it with samples of the
    // worker's previous conversion.
    std::atomic_ref<std::uint64_t>(done_[worker]).store(0, std::memory_order_relaxed);
    if (job.state == State::Queued) {
        job.state = State::Running;
        ++held_files_;
        // OpenWork counts this job in full here, as its worker is still -1. A result of 0 means
        // the file is converted whole.
        const std::uint64_t piece_frames =
            job.split ? PieceFrames({*job.split, job.work, OpenWork(), limits_.workers}) : 0;
        if (piece_frames != 0) {
            // Setting frames is what makes Cut() true, and Carve divides by it, so it comes first.
            job.frames = FramesFor(job.split->samples);
            Carve(job, piece_frames, worker);
        }
    } else {
        Carve(job, NextPiece(job, OpenWork()), worker);
    }
    ++job.runs;
    if (!job.Cut()) {
        job.worker = static_cast<int>(worker);
        return task;
    }
    const PieceRange& range = job.pieces.back().range;
    // The index stays good while the worker runs unlocked: pieces are appended, and cleared only
    // when none is still converting.
    task.piece = job.pieces.size() - 1;
    task.range = {range.FromSample(), range.last ? 0 : range.ToSample()};
    return task;
}

// Gives back the slot of a dropped job when its last run ends. Dropping does not interrupt an
// encoder, so with three pieces converting, the first two to finish leave the slot held and the
// third frees it.
void ConvertQueue::Release(Job& job) {
    if (job.runs == 0 && (job.state == State::Dropped)) {
        --held_files_;
        job.pieces.clear();
    }
}

std::optional<std::vector<Conversion>> ConvertQueue::PieceDone(const Task& task, Conversion done,
                                                               std::vector<PieceRange>& ranges,
                                                               SplitSource& source) {
    const std::lock_guard lock(mutex_);
    Job& job = jobs_[task.index];
    Piece& piece = job.pieces[*task.piece];
    piece.state = State::Ready;
    piece.result = std::move(done);
    // Both tests are needed: two finished pieces covering 200 of 300 frames are all Ready, yet the
    // file is not complete. The mutex ensures that just one worker sees the last piece arrive.
    const bool all =
        !job.PiecesLeft() && std::all_of(job.pieces.begin(), job.pieces.end(),
                                         [](const Piece& p) { return p.state == State::Ready; });
    if (job.state == State::Dropped || !all) {
        // Nobody will splice a dropped file, so the piece's temporary file is let go now.
        if (job.state == State::Dropped) piece.result = Conversion{};
        --job.runs;
        Release(job);
        return std::nullopt;
    }
    // This worker splices: the job keeps its run until then.
    std::vector<Conversion> results;
    for (Piece& p : job.pieces) {
        ranges.push_back(p.range);
        results.push_back(std::move(p.result));
    }
    // frames stays set, so the job still counts as cut: with nothing left to carve and no pieces,
    // it adds no open work and is not offered again.
    job.pieces.clear();
    source = *job.split;
    return results;
}

Conversion ConvertQueue::Splice(const Task& task, std::vector<Conversion> pieces,
                                const std::vector<PieceRange>& ranges, const SplitSource& source) {
    std::vector<std::vector<std::uint8_t>> data(pieces.size());
    std::string error;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i].mp3.open()) {
            error = pieces[i].error;
        } else if (!ReadWhole(pieces[i].mp3.fd(), data[i])) {
            error = "cannot read a converted piece";
        }
        // Each temporary file is closed once its bytes are in memory, freeing its disk space
        // before the spliced copy is written.
        pieces[i].mp3 = TempFile();
    }
    {
        const std::lock_guard lock(mutex_);
        // Stopped pieces come back without an MP3, which would otherwise look like a failure and
        // start a conversion of the whole file.
        if (stopping_) return Conversion{TempFile(), "the conversion was stopped", 0};
    }
    std::optional<SplicedTrack> track;
    if (error.empty()) {
        track = SpliceInPlace(ranges, data, source.samples, source.sample_rate, error);
    }
    if (!track) {
        // A piece that failed, or pieces that do not fit together: the file is converted
        // whole instead, so whether it converts at all (a damaged source) is judged as before.
        return ConvertToMp3(task.source, quality_, &stop_);
    }
    Conversion result;
    // The tag goes in the same write as the frames (see TagFor).
    std::vector<std::uint8_t> head = track->info;
    const std::span<const std::uint8_t> first = track->audio.front();
    head.insert(head.end(), first.begin(), first.begin() + static_cast<long>(track->first_frame));
    const std::optional<std::vector<std::uint8_t>> tag = TagFor(task.source, head, result.error);
    if (!tag) return result;
    // Tells Complete not to copy the tags a second time.
    result.tagged = true;
    result.mp3 = MakeTempFile(result.error);
    if (!result.mp3.open()) return result;
    bool written = WriteWhole(result.mp3.fd(), *tag) && WriteWhole(result.mp3.fd(), track->info);
    for (const std::span<const std::uint8_t> run : track->audio) {
        // After a failed write the rest are skipped, so a later call cannot overwrite errno before
        // it is reported.
        written = written && WriteWhole(result.mp3.fd(), run);
    }
    if (written) return result;
    result.error = std::string("cannot write: ") + std::strerror(errno);
    result.mp3 = TempFile();
    return result;
}

void ConvertQueue::Complete(std::size_t index, const std::string& source, Conversion done) {
    // The entry keeps the source's time, so a later sync can tell it has not changed.
    if (done.mp3.open() && !done.tagged && !CopyTags(source, done.mp3.Path(), done.error)) {
        // Without its tags the conversion counts as failed; the job still becomes Ready, so Take
        // returns with the error instead of waiting on.
        done.mp3 = TempFile();
    }
    struct stat st {};
    if (done.mp3.open() && stat(source.c_str(), &st) == 0) {
        // Set after the tags, because writing them would change the modification time again. The
        // size is read after them too, so it includes them.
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
        --job.runs;
        // If the caller has passed this file, `done` is not stored, and its temporary file goes
        // when this call returns.
        if (job.state == State::Dropped) {
            Release(job);
        } else {
            job.bytes = done.bytes;
            job.result = std::move(done);
            job.state = State::Ready;
            held_bytes_ += job.bytes;
        }
    }
    changed_.notify_all();
}

void ConvertQueue::Work(unsigned worker) {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // The check and StartNext share one hold of the lock, so two workers cannot claim the
            // same file or frames.
            changed_.wait(lock, [this] { return stopping_ || MayStart(); });
            if (stopping_) return;
            task = StartNext(worker);
        }
        const SampleRange* range = task.piece ? &task.range : nullptr;
        Conversion done = ConvertToMp3(task.source, quality_, &stop_, range, &done_[worker]);
        if (task.piece) {
            std::vector<PieceRange> ranges;
            SplitSource source;
            std::optional<std::vector<Conversion>> pieces =
                PieceDone(task, std::move(done), ranges, source);
            // Waiting workers look again: a dropped file may just have freed its slot.
            changed_.notify_all();
            if (!pieces) continue;
            done = Splice(task, std::move(*pieces), ranges, source);
        }
        Complete(task.index, task.source, std::move(done));
    }
}

Conversion ConvertQueue::Take(const std::string& source) {
    std::unique_lock lock(mutex_);
    // Only open jobs are searched, so a source already taken or dropped is queued anew. Of
    // duplicates, the earliest open one is taken.
    auto found = std::find_if(jobs_.begin() + static_cast<long>(first_open_), jobs_.end(),
                              [&](const Job& job) { return job.source == source; });
    if (found == jobs_.end()) {
        jobs_.emplace_back(source, 0, std::nullopt);
        found = jobs_.end() - 1;
    }
    const auto index = static_cast<std::size_t>(found - jobs_.begin());
    for (std::size_t i = first_open_; i < index; ++i) {
        Job& passed = jobs_[i];
        // A finished result is released here, with its bytes and slot. A file with runs in
        // progress keeps its slot until Release.
        if (passed.state == State::Ready) {
            held_bytes_ -= passed.bytes;
            --held_files_;
            passed.result = Conversion{};
        }
        if (passed.state == State::Running && passed.runs == 0) {
            // Cut into pieces, none converting now: nothing else will let it go.
            --held_files_;
            passed.pieces.clear();
        }
        if (passed.state != State::Taken) passed.state = State::Dropped;
    }
    // Moving the window makes this job its first, which MayStart lets through whatever is held.
    // Otherwise full limits could keep the awaited file from starting.
    first_open_ = index;
    changed_.notify_all();
    // Wakes at least every 100 ms to ask cancelled_. The job is looked up by index each time,
    // since Add may move jobs_ during the wait. After a cancel it stays open, and a later Take can
    // still find it.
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
    // Unlocked before the notify, so woken workers do not run straight into a held mutex.
    lock.unlock();
    changed_.notify_all();
    return result;
}

ConvertQueue::Counts ConvertQueue::counts() const {
    const std::lock_guard lock(mutex_);
    Counts counts;
    counts.converted = taken_;
    // Jobs before first_open_ are settled and counted through taken_ alone, so dropped files
    // appear nowhere. A cut file is one running file however many pieces are converting, and
    // remains so during its splice.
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
