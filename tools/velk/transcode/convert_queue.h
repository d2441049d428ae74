// Conversions run ahead of the transfer on every core, so on a real player the link,
// not the encoder, sets the pace. The queue is bounded: at most a few files per worker,
// and a ceiling of temporary disk, are converted and not yet taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "transcode/encoder.h"
#include "transcode/mp3_splice.h"
#include "transcode/split_rule.h"

namespace velk::cli {

struct ConvertLimits {
    unsigned workers = 0;         // 0: one per core
    std::size_t files_ahead = 0;  // 0: three per worker, room to start long files early
    std::uint64_t bytes_ahead = 512ULL << 20U;  // converted, not yet taken
    bool pieces = true;  // a long file may be converted in pieces (split_rule.h)
};

class ConvertQueue {
  public:
    // `cancelled` is asked while a Take waits, so a signal ends the wait at once. The
    // converter is loaded by the first conversion, if the caller has not loaded it already.
    ConvertQueue(Mp3Quality quality, bool (*cancelled)(), ConvertLimits limits = {});
    ~ConvertQueue();  // stops every conversion, waits for its worker, drops every result
    ConvertQueue(const ConvertQueue&) = delete;
    ConvertQueue& operator=(const ConvertQueue&) = delete;

    // Sources in the order they will be taken. A batch is seen whole by the workers, so
    // they can start its longest files first.
    void Add(const std::string& source);
    void Add(std::span<const std::string> sources);
    // How many files ahead of the next one taken the queue may convert.
    std::size_t window() const { return limits_.files_ahead; }
    // Waits for the conversion of `source` (added now if it was not) and hands it over.
    // Sources added before it and not taken are dropped: the caller has passed them.
    // After a cancel the result is empty and says "cancelled".
    Conversion Take(const std::string& source);

    struct Counts {
        std::size_t converted = 0;  // handed over
        std::size_t ready = 0;      // converted, waiting
        std::size_t running = 0;
        std::size_t queued = 0;
    };
    Counts counts() const;

  private:
    enum class State { Queued, Running, Ready, Dropped, Taken };
    // A piece of a file converted on several cores (see split_rule.h), carved off the
    // file's frames not yet given out as a worker takes it.
    struct Piece {
        PieceRange range;
        std::uint64_t work = 0;
        State state = State::Running;  // Running or Ready
        int worker = -1;               // converting it, while Running
        Conversion result;
    };
    struct Job {
        Job(std::string from, std::uint64_t guess, std::optional<SplitSource> cut)
            : source(std::move(from)), work(guess), split(cut) {}
        std::string source;
        std::uint64_t work;                // the source's size: the longest start first
        std::optional<SplitSource> split;  // set when the file may be cut into pieces
        State state = State::Queued;
        std::vector<Piece> pieces;  // empty when converted whole, and once spliced
        std::uint64_t frames = 0;   // of the whole, once it is cut
        std::uint64_t carved = 0;   // the frames given to pieces so far
        bool Cut() const { return frames != 0; }
        bool PiecesLeft() const { return carved < frames; }
        unsigned runs = 0;  // encoders (or a splice) working for it now
        int worker = -1;    // converting it whole, with its progress known
        Conversion result;
        std::uint64_t bytes = 0;
    };
    struct Task {
        std::size_t index = 0;
        std::string source;
        std::optional<std::size_t> piece;
        SampleRange range;
    };

    void Work(unsigned worker);
    bool MayStart() const;  // with mutex_ held
    std::optional<std::size_t> NextToStart() const;
    // The work not finished in the window, this file's included: what runs counts with
    // what is left of it, so a wave of starts sees the same share, and a file started as
    // the others end sees that little is left beside it.
    std::uint64_t OpenWork() const;
    // What is left of `work` for a source of `samples`, `worker` converting it.
    std::uint64_t Left(std::uint64_t work, std::uint64_t samples, int worker) const;
    // The work of a cut job's frames not yet carved into pieces.
    static std::uint64_t Uncarved(const Job& job);
    // The frames the next piece of the cut job would get, by the work open now.
    std::uint64_t NextPiece(const Job& job, std::uint64_t open_work) const;
    void Carve(Job& job, std::uint64_t piece_frames, unsigned worker);
    Task StartNext(unsigned worker);
    // With the piece's result stored: the pieces, once this was the last of a file still
    // wanted; the caller then splices them.
    std::optional<std::vector<Conversion>> PieceDone(const Task& task, Conversion done,
                                                     std::vector<PieceRange>& ranges,
                                                     SplitSource& source);
    Conversion Splice(const Task& task, std::vector<Conversion> pieces,
                      const std::vector<PieceRange>& ranges, const SplitSource& source);
    void Complete(std::size_t index, const std::string& source, Conversion done);
    void Release(Job& job);

    const Mp3Quality quality_;
    bool (*const cancelled_)();
    ConvertLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Job> jobs_;
    std::size_t first_open_ = 0;  // jobs before it are taken or dropped
    std::uint64_t held_bytes_ = 0;
    std::size_t held_files_ = 0;  // running or ready
    std::size_t taken_ = 0;
    bool stopping_ = false;
    int stop_ = 0;  // stopping_ for the conversions running, read without the mutex
    // Per worker: the source samples its conversion has encoded (written without the mutex).
    mutable std::vector<std::uint64_t> done_;
    std::vector<std::thread> workers_;
};

}  // namespace velk::cli
