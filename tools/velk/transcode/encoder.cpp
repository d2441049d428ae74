#include "transcode/encoder.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transcode/mp3_frames.h"
#include "transcode/split_rule.h"

namespace velk::cli {
namespace {

constexpr std::size_t kErrorKeep = 2000;  // the tail of ffmpeg's complaint worth showing

// One decoder thread: the cores are used by running several encoders at once, and each
// extra thread only costs its start.
std::vector<std::string> FfmpegArguments(const std::string& ffmpeg, const std::string& source,
                                         const Mp3Quality& quality, const SampleRange* range) {
    std::vector<std::string> args{ffmpeg,  "-nostdin", "-hide_banner", "-loglevel",
                                  "error", "-y",       "-threads",     "1",
                                  "-i",    source,     "-map",         "0:a:0",
                                  "-vn",   "-sn",      "-dn",          "-map_metadata",
                                  "-1",    "-c:a",     "libmp3lame"};
    if (quality.vbr) {
        args.insert(args.end(), {"-q:a", std::to_string(quality.value)});
    } else {
        args.insert(args.end(), {"-b:a", std::to_string(quality.value) + "k"});
    }
    if (range != nullptr) {
        // A piece of a track: exactly its samples, frames that stand alone (no bit
        // reservoir) and no length frame of its own, so its frames can be spliced.
        std::string trim = "atrim=start_sample=" + std::to_string(range->from);
        if (range->to != 0) trim += ":end_sample=" + std::to_string(range->to);
        args.insert(args.end(),
                    {"-af", trim + ",asetpts=PTS-STARTPTS", "-reservoir", "0", "-write_xing", "0"});
    }
    // Tags are copied afterwards from the source itself; ffmpeg writes none of its own.
    args.insert(args.end(),
                {"-id3v2_version", "0", "-write_id3v1", "0", "-f", "mp3", "/proc/self/fd/1"});
    return args;
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void RunChild(const std::vector<char*>& argv, int out_fd, int err_fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed velk takes its encoders with it
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
}

std::string ReadAll(int fd) {
    std::string text;
    std::array<char, 512> buffer{};
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > 2 * kErrorKeep) text.erase(0, text.size() - kErrorKeep);
    }
    return text;
}

// The last line ffmpeg wrote, trimmed: its reason, in its words.
std::string LastLine(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    const std::size_t newline = text.rfind('\n');
    if (newline != std::string::npos) text.erase(0, newline + 1);
    return text;
}

// A decoder skips what it cannot read of a damaged stream and may end well: a FLAC says
// how many samples it holds, and an MP3 of fewer frames than those fill is part of it
// only. Empty when the MP3 may be the whole of the source.
std::string ShortOfTheSource(const std::string& source, int mp3_fd) {
    const std::optional<SplitSource> whole = ReadSplitSource(source);
    if (!whole || whole->samples == 0 || whole->sample_rate <= 0) return {};
    std::vector<std::uint8_t> mp3;
    if (!ReadWhole(mp3_fd, mp3)) return {};
    std::string error;
    const std::optional<FrameList> frames = ListFrames(mp3, error);
    if (!frames || !frames->first) return {};
    // The encoder may resample (a 96 kHz source, a low bit rate): lengths are compared in
    // time, held / mp3 rate against samples / source rate.
    const auto mp3_rate = static_cast<std::uint64_t>(frames->first->sample_rate);
    const auto source_rate = static_cast<std::uint64_t>(whole->sample_rate);
    const std::uint64_t held =
        static_cast<std::uint64_t>(frames->frames.size()) * frames->first->samples;
    if (mp3_rate == 0 || held * source_rate >= whole->samples * mp3_rate) return {};
    return "the decoder read only " + std::to_string(held / mp3_rate) + " s of its " +
           std::to_string(whole->samples / source_rate) + " s (a damaged file)";
}

}  // namespace

std::optional<Mp3Quality> ParseMp3Quality(std::string_view text) {
    if (text.empty()) return Mp3Quality{};
    const bool vbr = text.front() == 'v' || text.front() == 'V';
    if (vbr) text.remove_prefix(1);
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (vbr && value > 9) return std::nullopt;
    if (!vbr && (value < 8 || value > 320)) return std::nullopt;
    return Mp3Quality{vbr, value};
}

std::string BadQualityMessage(std::string_view text) {
    return "--transcode takes a bit rate in kbit/s (8 to 320) or a VBR level V0 to V9, not '" +
           std::string(text) + "'";
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

TempFile::~TempFile() {
    if (fd_ >= 0) close(fd_);
}

int TempFile::Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string TempFile::Path() const {
    return "/proc/self/fd/" + std::to_string(fd_);
}

bool ReadWhole(int fd, std::vector<std::uint8_t>& out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t at = 0;
    while (at < out.size()) {
        const ssize_t n = pread(fd, out.data() + at, out.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

TempFile MakeTempFile(std::string& error) {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string folder = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: make a named one and drop its name at once.
        std::string pattern = folder + "/velk-transcode-XXXXXX";
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) unlink(pattern.c_str());
    }
    if (fd < 0) error = "cannot make a temporary file in " + folder + ": " + std::strerror(errno);
    return TempFile(fd);
}

std::string FindFfmpeg() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/ffmpeg";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

Conversion ConvertToMp3(const std::string& ffmpeg, const std::string& source,
                        const Mp3Quality& quality, void (*on_start)(void*, int),
                        void (*on_end)(void*, int), void* ctx, const SampleRange* range) {
    Conversion result;
    TempFile out = MakeTempFile(result.error);
    if (!out.open()) return result;
    std::array<int, 2> err_pipe{};
    if (pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
        result.error = std::string("cannot start ffmpeg: ") + std::strerror(errno);
        return result;
    }
    std::vector<std::string> args = FfmpegArguments(ffmpeg, source, quality, range);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) RunChild(argv, out.fd(), err_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(err_pipe[0]);
        result.error = std::string("cannot start ffmpeg: ") + std::strerror(errno);
        return result;
    }
    on_start(ctx, pid);
    const std::string complaint = ReadAll(err_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    on_end(ctx, pid);
    struct stat st {};
    // ffmpeg ends well after a stream it had to skip parts of, saying so: what it made of
    // a damaged file is not the whole of it.
    const std::string why = LastLine(complaint);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && why.empty() && fstat(out.fd(), &st) == 0 &&
        st.st_size > 0) {
        // A piece is checked as it is put together with the others.
        if (range == nullptr) {
            result.error = ShortOfTheSource(source, out.fd());
            if (!result.error.empty()) return result;
        }
        result.mp3 = std::move(out);
        return result;
    }
    if (WIFSIGNALED(status)) {
        result.error = "the conversion was stopped";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        result.error = "cannot run " + ffmpeg;
    } else {
        result.error = why.empty() ? "the decoder could not read it" : "the decoder says: " + why;
    }
    return result;
}

}  // namespace velk::cli
