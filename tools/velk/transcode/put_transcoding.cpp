#include "transcode/put_transcoding.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <velk/velk.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/natural_order.h"
#include "core/sync_plan.h"
#include "core/text.h"

namespace velk::cli {
namespace {

constexpr int kPrescanDepth = 64;  // deeper trees are converted when reached, not ahead

std::string BaseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Mp3Quality> TranscodeQuality(bool given, const std::string& text) {
    if (!given) return std::nullopt;
    std::optional<Mp3Quality> quality = ParseMp3Quality(text);
    if (!quality) throw UsageError(BadQualityMessage(text));
    return quality;
}

PutTranscoding::PutTranscoding(const Globals& globals, std::optional<Mp3Quality> quality)
    : globals_(globals) {
    if (!quality) return;
    // Loading since the command's start (ConverterPreload): no conversion could start
    // before it anyway, and a velk that cannot convert says so before storing anything.
    if (std::string error; !LoadConverter(error)) {
        throw Failure(NoConverterMessage(error));
    }
    ConvertLimits limits;
    // VELK_TRANSCODE_JOBS=N runs N conversions at once instead of one per core.
    if (const char* jobs = std::getenv("VELK_TRANSCODE_JOBS")) {
        const long n = std::strtol(jobs, nullptr, 10);
        if (n > 0 && n <= 256) limits.workers = static_cast<unsigned>(n);
    }
    // VELK_TRANSCODE_PIECES=0 converts every file whole, with the bit reservoir.
    if (const char* pieces = std::getenv("VELK_TRANSCODE_PIECES")) {
        limits.pieces = std::string_view(pieces) != "0";
    }
    queue_ = std::make_unique<ConvertQueue>(*quality, &CancelRequested, limits);
}

bool PutTranscoding::Converts(const std::string& path, const std::string& name) const {
    return queue_ != nullptr && SniffHostFile(path, name) == ContentKind::OtherAudio;
}

void PutTranscoding::Expect(const std::string& path) {
    if (!queue_) return;
    if (!ffmpeg_preload_ && NeedsFfmpegConverter(path)) {
        ffmpeg_preload_.emplace(true, ConverterPreload::Modules::Ffmpeg);
    }
    expected_.push_back(path);
    if (expected_.size() >= queue_->window()) Flush();
}

void PutTranscoding::Flush() {
    if (!queue_ || expected_.empty()) return;
    queue_->Add(expected_);
    expected_.clear();
}

void PutTranscoding::Prescan(const std::vector<std::string>& host_paths) {
    if (!queue_) return;
    for (const std::string& path : host_paths) PrescanPath(path, 0);
    Flush();
}

void PutTranscoding::PrescanPath(const std::string& path, int depth) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        if (SniffHostFile(path, BaseNameOf(path)) == ContentKind::OtherAudio) Expect(path);
        return;
    }
    if (!S_ISDIR(st.st_mode) || depth >= kPrescanDepth) return;
    std::vector<std::string> children;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* d = readdir(dir)) {
            const std::string child = d->d_name;
            if (child != "." && child != "..") children.push_back(child);
        }
        closedir(dir);
    }
    // Only a guess at the order the files are stored in: a file taken out of order
    // drops those passed over (converted again if reached), so a wrong guess costs
    // time, never a file.
    std::sort(children.begin(), children.end(), NaturalLess);
    for (const std::string& child : children) {
        std::string below = path;
        below += '/';
        below += child;
        PrescanPath(below, depth + 1);
    }
}

void CheckReadable(const std::string& absolute, const FileToStore& file) {
    const int open_error = file.host.open_error;
    if (open_error == 0 || (open_error < 0 && access(absolute.c_str(), R_OK) == 0)) return;
    if (open_error > 0) errno = open_error;
    throw Failure(HostError(absolute));
}

int WriteToPlayer(velk_progress* sink, const FileToStore& file, const std::string& name) {
    const int fd = file.converted.open() ? file.converted.fd() : file.host.file.fd();
    return fd >= 0 ? velk_write_fd_as(sink, fd, name.c_str())
                   : velk_write_file_as(sink, file.read_from.c_str(), name.c_str());
}

std::string WithStatus(const std::string& label, const PutTranscoding& transcoding) {
    const std::string status = transcoding.Status();
    return status.empty() ? label : label + " (" + status + ")";
}

std::string PutTranscoding::Status() const {
    if (!queue_) return {};
    const ConvertQueue::Counts c = queue_->counts();
    if (c.converted + c.ready + c.running == 0) return {};
    std::string text = std::to_string(c.converted) + " converted";
    if (c.ready > 0) text += ", " + std::to_string(c.ready) + " ahead";
    if (c.running > 0) text += ", " + std::to_string(c.running) + " converting";
    return text;
}

FileToStore PutTranscoding::Prepare(const std::string& absolute, const std::string& name,
                                    std::uint64_t size) {
    FileToStore plain{absolute, name, size, TempFile(), {}};
    const ContentKind kind = SniffHostFile(absolute, name, &plain.host);
    // Covers, booklets and notes are the user's to keep beside the music: copied
    // without a word. Audio that will never play gets its line.
    if (kind != ContentKind::OtherAudio) return plain;
    if (!queue_) {
        PrintNote(globals_, EscapeName(absolute) +
                                ": audio the player cannot play; copied as it is "
                                "(--transcode converts it to MP3)");
        return plain;
    }
    Flush();
    Conversion done = queue_->Take(absolute);
    if (CancelRequested()) throw Cancelled();
    if (!done.mp3.open()) {
        throw Failure(EscapeName(absolute) + ": cannot be converted (" + done.error +
                      "); not copied");
    }
    FileToStore converted{done.mp3.Path(), ConvertedName(name), done.bytes, std::move(done.mp3),
                          std::move(plain.host)};
    return converted;
}

}  // namespace velk::cli
