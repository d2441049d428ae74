// The FLAC converter (lib/velk/flac.so) beside FFmpeg's (lib/velk/convert.so): which one a
// source goes to, the same frames from both for the same FLAC, and what the FLAC one says
// of damaged input. The audio is made at test time.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/module.h"
#include "transcode/converter_choice.h"
#include "transcode/encoder.h"
#include "transcode/flac_header.h"
#include "transcode/module/convert_api.h"
#include "transcode/mp3_frames.h"

#include "ffmpeg_support.h"

namespace {

namespace fs = std::filesystem;
using velk::cli::ConverterModule;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kFrame = 1152;

// The first bytes of a FLAC with the given format, as a stream header lays them out.
Bytes FlacHead(unsigned rate, unsigned channels, unsigned bits) {
    Bytes head(26, 0);
    const char magic[] = "fLaC";
    std::copy(magic, magic + 4, head.begin());
    head[4] = 0x80;  // last block, STREAMINFO
    head[7] = 34;
    head[18] = static_cast<std::uint8_t>(rate >> 12U);
    head[19] = static_cast<std::uint8_t>(rate >> 4U);
    head[20] = static_cast<std::uint8_t>(((rate & 0xFU) << 4U) | ((channels - 1) << 1U) |
                                         ((bits - 1) >> 4U));
    head[21] = static_cast<std::uint8_t>(((bits - 1) & 0xFU) << 4U);
    return head;
}

TEST(ConverterChoice, FlacOfAFormatLameKeepsGoesToTheFlacConverter) {
    struct Case {
        const char* what;
        Bytes head;
        ConverterModule module;
    };
    const Bytes ogg = {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0,
                       0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes second_block = FlacHead(44100, 2, 16);
    second_block[4] = 0x04;  // a comment block first: not a stream header there
    Bytes cut = FlacHead(44100, 2, 16);
    cut.resize(20);
    const std::vector<Case> cases = {
        {"CD audio", FlacHead(44100, 2, 16), ConverterModule::Flac},
        {"24-bit mono 48 kHz", FlacHead(48000, 1, 24), ConverterModule::Flac},
        {"8-bit 32 kHz", FlacHead(32000, 2, 8), ConverterModule::Flac},
        {"32-bit", FlacHead(44100, 2, 32), ConverterModule::Flac},
        {"4-bit, the least libFLAC takes", FlacHead(44100, 1, 4), ConverterModule::Flac},
        {"3-bit", FlacHead(44100, 1, 3), ConverterModule::Ffmpeg},
        {"96 kHz (resampled)", FlacHead(96000, 2, 24), ConverterModule::Ffmpeg},
        {"22.05 kHz (an MPEG-2 rate)", FlacHead(22050, 2, 16), ConverterModule::Ffmpeg},
        {"5.1 (mixed down)", FlacHead(48000, 6, 24), ConverterModule::Ffmpeg},
        {"three channels", FlacHead(44100, 3, 16), ConverterModule::Ffmpeg},
        {"Ogg", ogg, ConverterModule::Ffmpeg},
        {"no stream header first", second_block, ConverterModule::Ffmpeg},
        {"cut short", cut, ConverterModule::Ffmpeg},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(velk::cli::ChooseConverter(c.head), c.module) << c.what;
    }
    const std::optional<velk::cli::FlacHeader> format =
        velk::cli::ParseFlacHeader(FlacHead(48000, 1, 24));
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->sample_rate, 48000);
    EXPECT_EQ(format->channels, 1U);
    EXPECT_EQ(format->bits, 24U);
}

struct Made {
    int status = -1;
    Bytes mp3;
    std::string error;
    std::uint64_t done = 0;
};

struct Job {
    velk::cli::Mp3Quality quality;
    bool piece = false;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    const int* stop = nullptr;
};

// One conversion by the module `module` (NAME of lib/velk/NAME.so), as velk runs it.
Made Convert(const char* module, const std::string& source, const Job& spec, int out_fd = -1) {
    Made made;
    std::string error;
    const auto convert =
        reinterpret_cast<VelkConvertFn>(velk::cli::ModuleEntry(module, VELK_CONVERT_ENTRY, error));
    if (convert == nullptr) {
        ADD_FAILURE() << error;
        return made;
    }
    velk::cli::TempFile out = velk::cli::MakeTempFile(error);
    if (!out.open()) {
        ADD_FAILURE() << error;
        return made;
    }
    VelkConvertJob job{};
    job.source = source.c_str();
    job.out_fd = out_fd >= 0 ? out_fd : out.fd();
    job.vbr = spec.quality.vbr ? 1 : 0;
    job.value = spec.quality.value;
    job.piece = spec.piece ? 1 : 0;
    job.from = spec.from;
    job.to = spec.to;
    job.stop = spec.stop;
    job.done = &made.done;
    made.status = convert(&job);
    job.error[sizeof job.error - 1] = '\0';
    made.error = job.error;
    if (!velk::cli::ReadWhole(out.fd(), made.mp3)) ADD_FAILURE() << "cannot read the MP3";
    return made;
}

// The frames after the first: a whole file's first is its length frame, which each
// module makes its own way (FFmpeg's muxer, LAME's tag).
std::span<const std::uint8_t> AfterTheLengthFrame(const Bytes& mp3) {
    const std::optional<velk::cli::Mp3FrameHeader> first = velk::cli::ParseFrameHeader(mp3);
    if (!first || first->length > mp3.size()) return {};
    return std::span(mp3).subspan(first->length);
}

class FlacConverter : public velk::cli_test::FfmpegFolderTest {
  protected:
    // Tone and noise, so every frame has something to code; an odd length, so the last
    // FLAC block and the last MP3 frame are partial.
    std::string MakeFlac(const std::string& name, const std::string& format) {
        const std::string path = (dir_ / name).string();
        Run("-f lavfi -i sine=frequency=440:duration=9.7 -f lavfi -i anoisesrc=d=9.7:a=0.1 "
            "-filter_complex '[0][1]amix=inputs=2' " +
            format + " '" + path + "'");
        return path;
    }
};

// The same FLAC through both modules gives the same MP3 bytes: pieces whole, whole files
// after their length frames. The splice's frame grid and every expectation of the
// FFmpeg path hold for the FLAC one so.
TEST_F(FlacConverter, MakesTheFramesFfmpegsConverterMakes) {
    struct Source {
        const char* what;
        const char* format;  // ffmpeg's output options
        unsigned bits;
        unsigned channels;
    };
    const std::array<Source, 2> sources{{
        {"16-bit stereo 44.1 kHz", "-ac 2 -ar 44100 -sample_fmt s16", 16, 2},
        {"24-bit mono 48 kHz", "-ac 1 -ar 48000 -sample_fmt s32", 24, 1},
    }};
    struct Range {
        const char* what;
        bool piece;
        std::uint64_t from, to;
    };
    const std::array<Range, 4> ranges{{
        {"a piece from the start", true, 0, 120 * kFrame},
        {"a piece in the middle", true, 137 * kFrame, 290 * kFrame},
        {"the last piece", true, 250 * kFrame, 0},
        {"the whole file", false, 0, 0},
    }};
    const std::array<velk::cli::Mp3Quality, 2> qualities{{{false, 192}, {true, 2}}};
    for (const Source& source : sources) {
        const std::string path = MakeFlac("tone.flac", source.format);
        const std::optional<velk::cli::FlacHeader> format = velk::cli::ReadFlacHeader(path);
        ASSERT_TRUE(format.has_value());
        ASSERT_EQ(format->bits, source.bits) << source.what;
        ASSERT_EQ(format->channels, source.channels) << source.what;
        ASSERT_EQ(velk::cli::ChooseConverterFor(path), ConverterModule::Flac);
        for (const velk::cli::Mp3Quality& quality : qualities) {
            for (const Range& range : ranges) {
                SCOPED_TRACE(std::string(source.what) + ", " + (quality.vbr ? "V" : "CBR ") +
                             std::to_string(quality.value) + ", " + range.what);
                const Job job{quality, range.piece, range.from, range.to};
                const Made ffmpeg = Convert("convert", path, job);
                const Made flac = Convert("flac", path, job);
                ASSERT_EQ(ffmpeg.status, VELK_CONVERT_DONE) << ffmpeg.error;
                ASSERT_EQ(flac.status, VELK_CONVERT_DONE) << flac.error;
                ASSERT_GT(ffmpeg.mp3.size(), 1000U);
                EXPECT_EQ(flac.done, ffmpeg.done) << "the samples encoded";
                if (range.piece) {
                    EXPECT_TRUE(flac.mp3 == ffmpeg.mp3)
                        << flac.mp3.size() << " bytes against " << ffmpeg.mp3.size();
                    if (range.to != 0) {
                        EXPECT_EQ(flac.done, range.to - range.from);
                    }
                    continue;
                }
                const std::span<const std::uint8_t> ours = AfterTheLengthFrame(flac.mp3);
                const std::span<const std::uint8_t> theirs = AfterTheLengthFrame(ffmpeg.mp3);
                ASSERT_FALSE(theirs.empty());
                EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin(), theirs.end()))
                    << ours.size() << " bytes against " << theirs.size();
            }
        }
    }
}

// Bytes of a file changed in place.
void Patch(const std::string& path, std::size_t at, const Bytes& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Whatever the damage, the FLAC converter fails with libFLAC's words or its own check, and
// never takes what it was not set up for (a frame of another format than the header's).
TEST_F(FlacConverter, DamagedInputFailsInTheDecodersWords) {
    const std::string good = MakeFlac("good.flac", "-ac 2 -ar 44100 -sample_fmt s16");
    const auto size = static_cast<std::size_t>(fs::file_size(good));
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a byte changed in the audio",
         [&](const std::string& p) {
             Patch(p, size / 2, {0x5A, 0xA5, 0x5A});
         },
         "the decoder says: "},
        {"cut off midway", [&](const std::string& p) { fs::resize_file(p, size / 2); },
         "the decoder says: "},
        {"junk after its end",
         [&](const std::string& p) {
             std::ofstream(p, std::ios::app | std::ios::binary) << std::string(3000, '\x55');
         },
         "the decoder says: "},
        {"a stream header that says mono over stereo frames",
         [&](const std::string& p) {
             std::ifstream in(p, std::ios::binary);
             Bytes head(26);
             in.read(reinterpret_cast<char*>(head.data()), 26);
             Patch(p, 20, {static_cast<std::uint8_t>(head[20] & ~0x0EU)});
         },
         "the decoder says: a frame of 2 channel(s), 16 bits, 44100 Hz in a stream of 1, 16 "
         "bits, 44100 Hz"},
        {"not FLAC after its first bytes",
         [&](const std::string& p) {
             std::ofstream(p, std::ios::binary | std::ios::trunc)
                 << "fLaC" << std::string(3000, '\x7f');
         },
         "the decoder says: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir_ / "damaged.flac").string();
        fs::copy_file(good, path, fs::copy_options::overwrite_existing);
        c.damage(path);
        for (const bool piece : {false, true}) {
            const Made made = Convert("flac", path, Job{{}, piece, piece ? 5 * kFrame : 0, 0});
            EXPECT_EQ(made.status, VELK_CONVERT_FAILED) << (piece ? "piece" : "whole");
            EXPECT_EQ(made.error.rfind(c.says, 0), 0U) << made.error;
        }
    }

    const Made missing = Convert("flac", (dir_ / "gone.flac").string(), Job{});
    EXPECT_EQ(missing.status, VELK_CONVERT_FAILED);
    EXPECT_EQ(missing.error, "the decoder says: cannot open it: No such file or directory");

    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const Made unwritten = Convert("flac", good, Job{{}, true, 0, 50 * kFrame}, full);
    close(full);
    EXPECT_EQ(unwritten.status, VELK_CONVERT_FAILED);
    EXPECT_EQ(unwritten.error, "cannot write the MP3: No space left on device");
}

// A stop set before the start ends it with nothing encoded; a piece that lies past the
// audio a header promised comes out empty from both modules, so the pieces do not add up
// and the queue converts the file whole, which finds it short.
TEST_F(FlacConverter, AStopOrAPiecePastTheAudioMakesNothing) {
    const std::string path = MakeFlac("tone.flac", "-ac 2 -ar 44100");
    const int stop = 1;
    const Made stopped = Convert("flac", path, Job{{}, false, 0, 0, &stop});
    EXPECT_EQ(stopped.status, VELK_CONVERT_STOPPED);
    EXPECT_EQ(stopped.error, "the conversion was stopped");
    EXPECT_TRUE(stopped.mp3.empty());
    EXPECT_EQ(stopped.done, 0U);

    // 9.7 s of audio under a header that says 60 s.
    const std::uint64_t promised = 44100ULL * 60;
    std::ifstream in(path, std::ios::binary);
    Bytes head(26);
    in.read(reinterpret_cast<char*>(head.data()), 26);
    in.close();
    head[21] = static_cast<std::uint8_t>((head[21] & 0xF0U) | ((promised >> 32U) & 0xFU));
    for (std::size_t i = 0; i < 4; ++i) {
        head[22 + i] = static_cast<std::uint8_t>(promised >> (24 - 8 * i));
    }
    Patch(path, 0, head);
    for (const char* module : {"convert", "flac"}) {
        SCOPED_TRACE(module);
        const Made past = Convert(module, path, Job{{}, true, 30 * 44100, 0});
        EXPECT_EQ(past.status, VELK_CONVERT_DONE) << past.error;
        EXPECT_TRUE(past.mp3.empty()) << past.mp3.size() << " bytes";
        EXPECT_EQ(past.done, 0U);
    }
}

}  // namespace
