#include "transcode/encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/module.h"
#include "transcode/converter_choice.h"
#include "transcode/module/convert_api.h"
#include "transcode/mp3_frames.h"
#include "transcode/split_rule.h"

namespace velk::cli {
namespace {

// VELK_TRANSCODE_TRACE=FILE appends the base name of every source a conversion starts on
// (a piece's included), one a line: what ran shows without watching the threads.
void Trace(const std::string& source) {
    const char* path = std::getenv("VELK_TRANSCODE_TRACE");
    if (path == nullptr || *path == '\0') return;
    const std::size_t slash = source.rfind('/');
    const std::string line =
        (slash == std::string::npos ? source : source.substr(slash + 1)) + "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write with O_APPEND: lines of conversions running at once do not mix.
    [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
    close(fd);
}

VelkConvertFn Converter(ConverterModule module, std::string& error) {
    return reinterpret_cast<VelkConvertFn>(
        ModuleEntry(ModuleName(module), VELK_CONVERT_ENTRY, error));
}

// The FLACs the FLAC converter takes go to it, and everything else to FFmpeg's; so does all
// when the FLAC converter cannot be loaded. Null, with `error`, when neither is there.
VelkConvertFn ConverterFor(const std::string& source, std::string& error) {
    if (ChooseConverterFor(source) == ConverterModule::Flac) {
        std::string flac_error;
        if (const VelkConvertFn flac = Converter(ConverterModule::Flac, flac_error)) return flac;
    }
    std::string why;
    const VelkConvertFn ffmpeg = Converter(ConverterModule::Ffmpeg, why);
    if (ffmpeg == nullptr) error = NoConverterMessage(why);
    return ffmpeg;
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

bool WriteWhole(int fd, std::span<const std::uint8_t> data) {
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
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

std::string NoConverterMessage(const std::string& why) {
    return "--transcode needs velk's converter: " + why + " (reinstall velk)";
}

bool LoadConverter(std::string& error) {
    std::string why;
    if (Converter(ConverterModule::Flac, why) != nullptr) {
        // Only looked for: loading FFmpeg's libraries would hold up the FLACs' conversions,
        // and it is loaded when a source needs it.
        const std::string path = ModuleFolder() + "/" + ModuleName(ConverterModule::Ffmpeg) + ".so";
        if (access(path.c_str(), R_OK) == 0) return true;
        error = "cannot load velk's module " + path + ": " + std::strerror(errno);
        return false;
    }
    if (Converter(ConverterModule::Ffmpeg, why) != nullptr) return true;
    error = why;
    return false;
}

bool NeedsFfmpegConverter(const std::string& source) {
    std::string error;
    return ChooseConverterFor(source) != ConverterModule::Flac ||
           Converter(ConverterModule::Flac, error) == nullptr;
}

ConverterPreload::ConverterPreload(bool wanted, Modules modules) {
    if (!wanted) return;
    thread_ = std::thread([modules] {
        std::string error;
        if (modules == Modules::Ffmpeg) {
            Converter(ConverterModule::Ffmpeg, error);
            return;
        }
        // Every conversion ends with a copy of the source's tags.
        Converter(ConverterModule::Flac, error);
        ModuleEntry("tags", "velk_tags_copy", error);
    });
}

ConverterPreload::~ConverterPreload() {
    if (thread_.joinable()) thread_.join();
}

Conversion ConvertToMp3(const std::string& source, const Mp3Quality& quality, const int* stop,
                        const SampleRange* range, std::uint64_t* done) {
    Conversion result;
    const VelkConvertFn convert = ConverterFor(source, result.error);
    if (convert == nullptr) return result;
    TempFile out = MakeTempFile(result.error);
    if (!out.open()) return result;
    Trace(source);
    VelkConvertJob job{};
    job.source = source.c_str();
    job.out_fd = out.fd();
    job.vbr = quality.vbr ? 1 : 0;
    job.value = quality.value;
    if (range != nullptr) {
        job.piece = 1;
        job.from = range->from;
        job.to = range->to;
    }
    job.stop = stop;
    job.done = done;
    const int status = convert(&job);
    job.error[sizeof job.error - 1] = '\0';
    struct stat st {};
    if (status == VELK_CONVERT_DONE && fstat(out.fd(), &st) == 0 && st.st_size > 0) {
        // A piece is checked as it is put together with the others.
        if (range == nullptr) {
            result.error = ShortOfTheSource(source, out.fd());
            if (!result.error.empty()) return result;
        }
        result.mp3 = std::move(out);
        return result;
    }
    if (status == VELK_CONVERT_STOPPED) {
        result.error = "the conversion was stopped";
    } else if (status == VELK_CONVERT_DONE) {
        result.error = "the decoder could not read it";
    } else {
        result.error = job.error[0] != '\0' ? job.error : "the decoder could not read it";
    }
    return result;
}

}  // namespace velk::cli
