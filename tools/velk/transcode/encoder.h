// One conversion to MP3, in the calling thread: a converter module (module/convert_api.h;
// converter_choice.h says which) decodes the source and encodes with LAME into an unnamed
// temporary file, which vanishes with the last descriptor, so no temporary outlives the
// command, even after a kill -9.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velk::cli {

// LAME's two ways of asking for quality: a constant bit rate, or its VBR scale V0..V9.
struct Mp3Quality {
    bool vbr = false;
    int value = 192;  // kbit/s, or the V level
};

// "" (the default, 192 kbit/s), "128", "320", "v2", "V0"; nothing for anything else.
std::optional<Mp3Quality> ParseMp3Quality(std::string_view text);
// The usage error for a text ParseMp3Quality refuses.
std::string BadQualityMessage(std::string_view text);

// An open temporary file (or another descriptor velk opened itself); moves, closes on
// destruction.
class TempFile {
  public:
    TempFile() = default;
    explicit TempFile(int fd) : fd_(fd) {}
    TempFile(TempFile&& other) noexcept : fd_(other.Release()) {}
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    // A name the host's own calls (and the library's) can open it by, while it is open.
    std::string Path() const;

  private:
    int Release() noexcept;
    int fd_ = -1;
};

// A new unnamed file under $TMPDIR (or /tmp), or an error message.
TempFile MakeTempFile(std::string& error);

// Everything the file open at fd holds, from its start; false when it cannot be read whole.
bool ReadWhole(int fd, std::vector<std::uint8_t>& out);
// Writes all of `data` where the file open at fd stands; false when it cannot.
bool WriteWhole(int fd, std::span<const std::uint8_t> data);

// Whether put and sync can convert: the FLAC converter (lib/velk/flac.so) loads and FFmpeg's
// (lib/velk/convert.so, for everything else) is there to be loaded when a source needs it,
// or FFmpeg's loads, which then converts everything. False, with `error` saying why, when
// neither holds. Cheap after the first call.
bool LoadConverter(std::string& error);
// What put and sync say when they cannot convert, for a reason LoadConverter gave.
std::string NoConverterMessage(const std::string& why);

// Whether converting `source` takes FFmpeg's converter: it is not a FLAC the FLAC converter
// takes, or that converter cannot be loaded.
bool NeedsFfmpegConverter(const std::string& source);

// Loads converter modules in the background from the start of a command that will convert
// (`wanted`): the FLAC converter and the tags module beside the command's own start, or
// FFmpeg's converter once a source that needs it is found. Not both at once: a load holds
// the dynamic loader's lock, and FFmpeg's takes tens of milliseconds. Joins on
// destruction; a failure is told by whatever loads it next.
class ConverterPreload {
  public:
    enum class Modules { FlacAndTags, Ffmpeg };
    explicit ConverterPreload(bool wanted, Modules modules = Modules::FlacAndTags);
    ~ConverterPreload();
    ConverterPreload(const ConverterPreload&) = delete;
    ConverterPreload& operator=(const ConverterPreload&) = delete;

  private:
    std::thread thread_;
};

struct Conversion {
    TempFile mp3;
    std::string error;        // empty when mp3 holds the result
    std::uint64_t bytes = 0;  // the MP3's size, once its tags and time are set
    bool tagged = false;      // the tags are in already
};

// A range of a source's decoded samples: [from, to), or from `from` to the end when `to`
// is 0.
struct SampleRange {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// Decodes `source` (only `range` of it, when given, as a piece for splicing) and encodes
// it into a new temporary file. `stop` is read while it runs (atomically); once nonzero the
// conversion ends with "the conversion was stopped". `done`, when given, is kept at the
// count of source samples encoded so far (atomically).
Conversion ConvertToMp3(const std::string& source, const Mp3Quality& quality, const int* stop,
                        const SampleRange* range = nullptr, std::uint64_t* done = nullptr);

}  // namespace velk::cli
