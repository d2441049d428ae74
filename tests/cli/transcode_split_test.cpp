// A track converted in pieces on several cores: the MPEG frame walk, the splice and its
// length frame, the rule for when to cut, and real pieces put together again, measured
// against the source and against a whole-file encoding. The audio is made at test time.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "transcode/convert_queue.h"
#include "transcode/encoder.h"
#include "transcode/mp3_frames.h"
#include "transcode/mp3_splice.h"
#include "transcode/split_rule.h"
#include "transcode/tag_copy.h"

#include "ffmpeg_support.h"

namespace {

namespace fs = std::filesystem;
using velk::cli::FrameList;
using velk::cli::kLayer3Samples;
using velk::cli::PieceRange;

using Bytes = std::vector<std::uint8_t>;

// A track cut into pieces of `piece_frames` frames each, the last taking the rest (a rest
// shorter than `min_frames` joins the piece before it).
std::vector<PieceRange> PlanPieces(std::uint64_t samples, std::uint64_t piece_frames,
                                   std::uint64_t min_frames) {
    const std::uint64_t frames = velk::cli::FramesFor(samples);
    std::vector<PieceRange> pieces;
    for (std::uint64_t first = 0; first < frames; first = pieces.back().end_frame) {
        pieces.push_back(velk::cli::PieceAt(first, piece_frames, frames, min_frames));
    }
    return pieces;
}

// The spliced track as one run of bytes, as it is written.
std::optional<Bytes> SplicePieces(std::span<const PieceRange> ranges, std::span<const Bytes> pieces,
                                  std::uint64_t samples, int sample_rate, std::string& error) {
    std::optional<velk::cli::SplicedTrack> track =
        velk::cli::SpliceInPlace(ranges, pieces, samples, sample_rate, error);
    if (!track) return std::nullopt;
    Bytes whole = std::move(track->info);
    for (const std::span<const std::uint8_t> run : track->audio) {
        whole.insert(whole.end(), run.begin(), run.end());
    }
    return whole;
}

Bytes Header(std::uint32_t h) {
    return {static_cast<std::uint8_t>(h >> 24U), static_cast<std::uint8_t>(h >> 16U),
            static_cast<std::uint8_t>(h >> 8U), static_cast<std::uint8_t>(h)};
}

// `count` frames of the given header, each as long as the header says, filled with a
// byte no header starts with.
Bytes Frames(std::uint32_t h, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        const auto header = velk::cli::ParseFrameHeader(Header(h));
        Bytes frame(header->length, 0x11);
        const Bytes head = Header(h);
        std::copy(head.begin(), head.end(), frame.begin());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

struct HeaderCase {
    const char* what;
    std::uint32_t header;
    int version, layer, kbps, rate;
    std::size_t length;
    int samples;
};

TEST(Mp3FrameHeader, GivesEachFieldAndTheFrameLength) {
    const std::array cases{
        HeaderCase{"MPEG-1 III 128k 44.1k", 0xFFFB9000, 1, 3, 128, 44100, 417, 1152},
        HeaderCase{"same, padded", 0xFFFB9200, 1, 3, 128, 44100, 418, 1152},
        HeaderCase{"MPEG-1 III 320k 48k", 0xFFFBE400, 1, 3, 320, 48000, 960, 1152},
        HeaderCase{"MPEG-1 III 32k 32k, CRC", 0xFFFA1800, 1, 3, 32, 32000, 144, 1152},
        HeaderCase{"MPEG-1 III 192k 44.1k mono", 0xFFFBB0C0, 1, 3, 192, 44100, 626, 1152},
        HeaderCase{"MPEG-2 III 64k 22.05k", 0xFFF38000, 2, 3, 64, 22050, 208, 576},
        HeaderCase{"MPEG-2.5 III 8k 8k", 0xFFE31800, 25, 3, 8, 8000, 72, 576},
        HeaderCase{"MPEG-1 II 192k 48k", 0xFFFDA400, 1, 2, 192, 48000, 576, 1152},
        HeaderCase{"MPEG-1 I 128k 44.1k", 0xFFFF4000, 1, 1, 128, 44100, 136, 384},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = velk::cli::ParseFrameHeader(Header(c.header));
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->layer, c.layer);
        EXPECT_EQ(h->kbps, c.kbps);
        EXPECT_EQ(h->sample_rate, c.rate);
        EXPECT_EQ(h->length, c.length);
        EXPECT_EQ(h->samples, c.samples);
    }
}

TEST(Mp3FrameHeader, RefusesWhatIsNotAHeader) {
    const std::array<std::pair<const char*, Bytes>, 9> junk{{
        {"no sync", Header(0x7FFB9000)},
        {"half a sync", Header(0xFFEB9000 & 0xFF0F9000)},
        {"reserved version", Header(0xFFEB9000)},
        {"reserved layer", Header(0xFFF99000)},
        {"free format", Header(0xFFFB0000)},
        {"bad bit rate", Header(0xFFFBF000)},
        {"reserved rate", Header(0xFFFB9C00)},
        {"reserved emphasis", Header(0xFFFB9002)},
        {"three bytes", Bytes{0xFF, 0xFB, 0x90}},
    }};
    for (const auto& [what, bytes] : junk) {
        EXPECT_FALSE(velk::cli::ParseFrameHeader(bytes).has_value()) << what;
    }
}

TEST(Mp3Frames, WalksEveryFrameAndRefusesAnythingElse) {
    std::string error;
    const Bytes three = Frames(0xFFFB9000, 3);
    const auto list = velk::cli::ListFrames(three, error);
    ASSERT_TRUE(list.has_value()) << error;
    ASSERT_EQ(list->frames.size(), 3U);
    EXPECT_EQ(list->frames[2].offset, 834U);
    EXPECT_TRUE(list->same_bitrate);
    Bytes mixed = Frames(0xFFFB9000, 1);
    const Bytes other = Frames(0xFFFBB000, 1);
    mixed.insert(mixed.end(), other.begin(), other.end());
    EXPECT_FALSE(velk::cli::ListFrames(mixed, error)->same_bitrate);

    Bytes cut = three;
    cut.pop_back();
    Bytes garbled = three;
    garbled[417] = 0x00;
    Bytes rate_change = Frames(0xFFFB9000, 1);
    const Bytes at48 = Frames(0xFFFB9400, 1);
    rate_change.insert(rate_change.end(), at48.begin(), at48.end());
    const std::array<std::pair<const char*, Bytes>, 5> bad{{
        {"cut short", cut},
        {"garbled second header", garbled},
        {"rate changes", rate_change},
        {"layer II", Frames(0xFFFDA400, 2)},
        {"nothing", Bytes{}},
    }};
    for (const auto& [what, bytes] : bad) {
        error.clear();
        EXPECT_FALSE(velk::cli::ListFrames(bytes, error).has_value()) << what;
        EXPECT_FALSE(error.empty()) << what;
    }
}

// The pieces cover every frame of the whole once, in order, each encoded with some
// frames either side of its own (none before the start, none cut off at the end).
TEST(PlanPieces, CoverTheWholeOnceWithRoomEitherSide) {
    struct Case {
        std::uint64_t samples, piece_frames, min_frames;
        std::size_t pieces;
    };
    const std::array cases{
        Case{44100 * 60, 500, 250, 5},   // 2298 frames: 4 of 500, then 298
        Case{44100 * 60, 500, 300, 4},   // the rest of 298 joins the one before
        Case{44100 * 60, 3000, 10, 1},   // longer than the track
        Case{1152 * 10 - 576, 5, 1, 2},  // exactly on the grid
        Case{1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const std::vector<PieceRange> plan = PlanPieces(c.samples, c.piece_frames, c.min_frames);
        ASSERT_EQ(plan.size(), c.pieces);
        std::uint64_t next = 0;
        for (const PieceRange& piece : plan) {
            EXPECT_EQ(piece.first_frame, next);
            EXPECT_GT(piece.end_frame, piece.first_frame);
            EXPECT_EQ(piece.encode_from,
                      piece.first_frame - std::min(piece.first_frame, velk::cli::kPreRollFrames));
            EXPECT_EQ(piece.last, &piece == &plan.back());
            if (!piece.last) {
                EXPECT_EQ(piece.encode_to, piece.end_frame + velk::cli::kPostRollFrames);
            }
            next = piece.end_frame;
        }
        EXPECT_EQ(next, velk::cli::FramesFor(c.samples));
    }
}

TEST(SplitRule, CutsOnlyWhenTooLittleWaitsForTheWorkers) {
    const velk::cli::SplitSource minute{44100, 44100 * 60};
    const std::uint64_t file = 10'000'000;  // a minute of FLAC, in bytes
    const std::uint64_t frames = velk::cli::FramesFor(minute.samples);
    const std::uint64_t least = velk::cli::MinPieceFrames(44100);
    const std::uint64_t too_short = 44100 * (2 * velk::cli::kMinPieceSeconds - 1);
    struct Case {
        const char* what;
        velk::cli::SplitSource source;
        std::uint64_t waiting;  // in minutes of FLAC
        unsigned workers;
        std::uint64_t piece_frames;
    };
    const std::array cases{
        Case{"thirty files, fifteen workers", minute, 30, 15, 0},
        Case{"fifteen files, fifteen workers", minute, 15, 15, 0},
        Case{"ten files, fifteen workers: a third of a share each", minute, 10, 15,
             frames * 10 / 15 / velk::cli::kPiecesPerShare},
        Case{"one file, two workers: thirds of halves", minute, 1, 2,
             frames / 2 / velk::cli::kPiecesPerShare},
        Case{"one file, 64 workers: the least piece", minute, 1, 64, least},
        Case{"one worker", minute, 1, 1, 0},
        Case{"too short for two pieces", {44100, too_short}, 1, 15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A shorter file weighs its share of a minute's bytes.
        const std::uint64_t work = file * c.source.samples / minute.samples;
        const std::uint64_t waiting = c.waiting * file - file + work;
        // Within a frame: the share is counted in whole bytes.
        EXPECT_NEAR(
            static_cast<double>(velk::cli::PieceFrames({c.source, work, waiting, c.workers})),
            static_cast<double>(c.piece_frames), 1.0);
    }
}

// Whatever the rule says, cut as the queue cuts it, gives two pieces or more, none shorter
// than the least: a single "piece" would be a whole file encoded without the reservoir.
TEST(SplitRule, ACutFileHasTwoPiecesAtLeastNoneTooShort) {
    for (const int rate : {32000, 44100, 48000}) {
        const std::uint64_t least = velk::cli::MinPieceFrames(rate);
        for (std::uint64_t seconds = 5; seconds <= 400; seconds += 7) {
            for (std::uint64_t open = 1; open <= 40; open += 3) {
                for (const unsigned workers : {2U, 4U, 15U, 64U}) {
                    const velk::cli::SplitSource source{rate,
                                                        seconds * static_cast<unsigned>(rate)};
                    const std::uint64_t work = seconds * 100'000;
                    const std::uint64_t frames =
                        velk::cli::PieceFrames({source, work, work * open, workers});
                    if (frames == 0) continue;
                    const auto plan = PlanPieces(source.samples, frames, least);
                    ASSERT_GE(plan.size(), 2U) << seconds << " s, " << open << ", " << workers;
                    for (const PieceRange& piece : plan) {
                        ASSERT_GE(piece.end_frame - piece.first_frame, least) << seconds << " s";
                    }
                }
            }
        }
    }
}

// A cut file's later pieces are carved as workers take them, from the work open then:
// they shrink as the end nears, so the workers finish together, but never below the
// least piece, and a rest too short for a piece of its own goes with the one before.
TEST(SplitRule, LaterPiecesShrinkWithTheOpenWorkDownToTheLeast) {
    const velk::cli::SplitSource minute{44100, 44100 * 60};
    const std::uint64_t work = 10'000'000;
    const std::uint64_t frames = velk::cli::FramesFor(minute.samples);
    const std::uint64_t least = velk::cli::MinPieceFrames(44100);
    struct Case {
        const char* what;
        std::uint64_t open;  // in this file's works
        unsigned workers;
        std::uint64_t left;
        std::uint64_t piece;
    };
    const std::array cases{
        Case{"ten files open, fifteen workers", 10, 15, frames,
             frames * 10 / 15 / velk::cli::kPiecesPerShare},
        Case{"five files open: half of that", 5, 15, frames,
             frames * 5 / 15 / velk::cli::kPiecesPerShare},
        Case{"the end near: the least", 1, 15, frames, least},
        Case{"less left than a piece: the rest", 10, 15, least + 5, least + 5},
        Case{"a rest too short after it: joined", 1, 15, 2 * least - 1, 2 * least - 1},
        Case{"two least pieces left: one of them", 1, 15, 2 * least, least},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(static_cast<double>(velk::cli::NextPieceFrames(
                        {minute, work, c.open * work, c.workers}, c.left)),
                    static_cast<double>(c.piece), 1.0);
    }
    // The file alone, carved to the end as its open work runs down: the pieces cover it
    // once, none shorter than the least.
    for (const unsigned workers : {2U, 4U, 15U, 64U}) {
        const std::uint64_t first = velk::cli::PieceFrames({minute, work, work, workers});
        ASSERT_NE(first, 0U) << workers;
        std::uint64_t carved = 0;
        std::size_t pieces = 0;
        for (std::uint64_t open = work; carved < frames; ++pieces) {
            const std::uint64_t n =
                pieces == 0
                    ? first
                    : velk::cli::NextPieceFrames({minute, work, open, workers}, frames - carved);
            const PieceRange piece = velk::cli::PieceAt(carved, n, frames, least);
            ASSERT_EQ(piece.first_frame, carved);
            ASSERT_GE(piece.end_frame - piece.first_frame, least) << workers << " workers";
            carved = piece.end_frame;
            open -= std::min(open, work * (piece.end_frame - piece.first_frame) / frames);
        }
        EXPECT_EQ(carved, frames);
        EXPECT_GE(pieces, 2U);
    }
}

TEST(SplitRule, ReadsTheFlacStreamHeaderAndKeepsOnlyRatesTheEncoderKeeps) {
    // "fLaC", a last STREAMINFO block of 34 bytes; rate, channels, depth and count packed.
    auto head = [](unsigned rate, std::uint64_t samples) {
        Bytes b{'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
        b.resize(8 + 34, 0);
        b[18] = static_cast<std::uint8_t>(rate >> 12U);
        b[19] = static_cast<std::uint8_t>(rate >> 4U);
        b[20] = static_cast<std::uint8_t>(((rate & 0xFU) << 4U) | (1U << 1U));  // stereo
        b[21] = static_cast<std::uint8_t>(0xF0U | ((samples >> 32U) & 0xFU));   // 16 bits
        for (int i = 0; i < 4; ++i) b[22 + i] = static_cast<std::uint8_t>(samples >> (24 - 8 * i));
        return b;
    };
    const auto cd = velk::cli::ParseFlacStreamInfo(head(44100, 2'646'000));
    ASSERT_TRUE(cd.has_value());
    EXPECT_EQ(cd->sample_rate, 44100);
    EXPECT_EQ(cd->samples, 2'646'000U);
    EXPECT_EQ(velk::cli::ParseFlacStreamInfo(head(48000, 1ULL << 33U))->samples, 1ULL << 33U);
    EXPECT_FALSE(velk::cli::ParseFlacStreamInfo(head(96000, 100)).has_value()) << "resampled";
    EXPECT_FALSE(velk::cli::ParseFlacStreamInfo(head(22050, 100)).has_value()) << "other grid";
    EXPECT_FALSE(velk::cli::ParseFlacStreamInfo(head(44100, 0)).has_value()) << "no count";
    Bytes not_first = head(44100, 100);
    not_first[4] = 0x84;  // a different block first
    EXPECT_FALSE(velk::cli::ParseFlacStreamInfo(not_first).has_value());
    EXPECT_FALSE(velk::cli::ParseFlacStreamInfo(Bytes{'f', 'L', 'a', 'C', 0x80, 0, 0, 34}))
        << "cut short";
}

// Garbled or unfitting pieces give an error, never a read past their bytes.
TEST(SplicePieces, RefusesPiecesThatDoNotFit) {
    const std::uint64_t samples = 20 * kLayer3Samples - 576;  // 20 frames
    const std::vector<PieceRange> plan = PlanPieces(samples, 10, 1);
    ASSERT_EQ(plan.size(), 2U);
    const std::uint32_t at44 = 0xFFFB9000;
    // Piece 1 encodes frames 0..12, piece 2 frames 8..20.
    const Bytes first = Frames(at44, 12);
    const Bytes second = Frames(at44, 12);
    std::string error;
    const std::vector<Bytes> good{first, second};
    const auto whole = SplicePieces(plan, good, samples, 44100, error);
    ASSERT_TRUE(whole.has_value()) << error;
    // The length frame, then 10 frames of each piece.
    const auto list = velk::cli::ListFrames(*whole, error);
    ASSERT_TRUE(list.has_value()) << error;
    EXPECT_EQ(list->frames.size(), 21U);

    Bytes garbled = second;
    garbled[834] = 0x12;  // the third frame's header
    Bytes cut = second;
    cut.resize(cut.size() - 3);
    struct Case {
        const char* what;
        std::vector<Bytes> pieces;
        int rate;
    };
    const std::array<Case, 5> bad{{
        {"garbled", {first, garbled}, 44100},
        {"cut short", {first, cut}, 44100},
        {"too few frames", {first, Frames(at44, 3)}, 44100},
        {"another rate", {first, second}, 48000},
        {"one piece missing", {first}, 44100},
    }};
    for (const Case& c : bad) {
        error.clear();
        EXPECT_FALSE(SplicePieces(plan, c.pieces, samples, c.rate, error).has_value()) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    error.clear();
    EXPECT_FALSE(SplicePieces(plan, good, samples + 10'000, 44100, error).has_value())
        << "more samples than the frames hold";
}

Bytes ReadAll(int fd) {
    Bytes out;
    std::array<std::uint8_t, 65536> buffer{};
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n = 0; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// 16-bit stereo samples as the ffmpeg decoder gives them (an MP3's LAME tag trims it).
std::vector<std::int16_t> Decode(const std::string& path) {
    const std::string command = "ffmpeg -v error -nostdin -i '" + path + "' -ac 2 -f s16le -";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::int16_t> samples;
    std::array<std::int16_t, 8192> buffer{};
    for (std::size_t n = 0; pipe && (n = fread(buffer.data(), 2, buffer.size(), pipe.get())) > 0;) {
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    return samples;
}

// The loudest error against the source in each frame's worth of samples.
std::vector<int> FrameErrors(const std::vector<std::int16_t>& got,
                             const std::vector<std::int16_t>& source) {
    std::vector<int> errors;
    const std::size_t n = std::min(got.size(), source.size());
    for (std::size_t at = 0; at < n; at += 2 * kLayer3Samples) {
        int worst = 0;
        for (std::size_t i = at; i < std::min(n, at + 2 * kLayer3Samples); ++i) {
            worst = std::max(worst, std::abs(got[i] - source[i]));
        }
        errors.push_back(worst);
    }
    return errors;
}

class RealPieces : public velk::cli_test::FfmpegFolderTest {
  protected:
    void SetUp() override {
        FfmpegFolderTest::SetUp();
        if (IsSkipped()) return;
        // Tone and noise, so every frame has something to code; an odd length, so the
        // last frame is padded.
        source_ = (dir_ / "tone.flac").string();
        Run("-f lavfi -i sine=frequency=440:duration=31.3 -f lavfi -i anoisesrc=d=31.3:a=0.1 "
            "-filter_complex '[0][1]amix=inputs=2,aformat=channel_layouts=stereo' -ar 44100 '" +
            source_ + "'");
        samples_ = velk::cli::ReadSplitSource(source_)->samples;
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        return path;
    }
    // The pieces of `source` (of `samples`), encoded as the plan for `piece_frames` says.
    static std::vector<Bytes> Pieces(const std::string& source, std::uint64_t samples,
                                     const velk::cli::Mp3Quality& quality,
                                     std::uint64_t piece_frames, std::vector<PieceRange>& plan) {
        plan = PlanPieces(samples, piece_frames, piece_frames / 2);
        std::vector<Bytes> pieces;
        for (const PieceRange& piece : plan) {
            const velk::cli::SampleRange range{piece.FromSample(),
                                               piece.last ? 0 : piece.ToSample()};
            velk::cli::Conversion done = velk::cli::ConvertToMp3(source, quality, nullptr, &range);
            EXPECT_TRUE(done.mp3.open()) << done.error;
            if (!done.mp3.open()) return {};
            pieces.push_back(ReadAll(done.mp3.fd()));
        }
        return pieces;
    }
    // The track encoded in pieces of `piece_frames` and put together.
    Bytes Spliced(const velk::cli::Mp3Quality& quality, std::uint64_t piece_frames,
                  std::vector<PieceRange>& plan) {
        const std::vector<Bytes> pieces = Pieces(source_, samples_, quality, piece_frames, plan);
        if (pieces.empty()) return {};
        std::string error;
        auto whole = SplicePieces(plan, pieces, samples_, 44100, error);
        EXPECT_TRUE(whole.has_value()) << error;
        return whole ? *whole : Bytes{};
    }
    std::string source_;
    std::uint64_t samples_ = 0;
};

struct QualityCase {
    const char* name;
    velk::cli::Mp3Quality quality;
    const char* ffmpeg_quality;
};

void PrintTo(const QualityCase& c, std::ostream* os) {
    *os << c.name;
}

class SplicedTrack : public RealPieces, public ::testing::WithParamInterface<QualityCase> {};

// Every sample of the source comes back, and around each seam the error against the
// source is no larger than what a whole-file encoding without the reservoir makes
// anywhere: no click, no gap, no frame twice.
TEST_P(SplicedTrack, DecodesToTheSourceAsAWholeEncodingDoes) {
    std::vector<PieceRange> plan;
    const Bytes spliced = Spliced(GetParam().quality, 300, plan);  // pieces of ~7.8 s
    ASSERT_FALSE(spliced.empty());
    ASSERT_GE(plan.size(), 3U);
    Run("-i '" + source_ + "' -c:a libmp3lame " + GetParam().ffmpeg_quality +
        " -reservoir 0 -id3v2_version 0 -f mp3 '" + (dir_ / "whole.mp3").string() + "'");

    const std::vector<std::int16_t> source = Decode(source_);
    const std::vector<std::int16_t> got = Decode(Write("spliced.mp3", spliced));
    const std::vector<std::int16_t> whole = Decode((dir_ / "whole.mp3").string());
    ASSERT_EQ(source.size(), 2 * samples_);
    EXPECT_EQ(got.size(), source.size()) << "every sample, none more";
    EXPECT_EQ(whole.size(), source.size());

    const std::vector<int> spliced_errors = FrameErrors(got, source);
    const std::vector<int> whole_errors = FrameErrors(whole, source);
    const int whole_worst = *std::max_element(whole_errors.begin(), whole_errors.end());
    for (const PieceRange& piece : plan) {
        if (piece.first_frame == 0) continue;
        // Decoded frame k holds the audio of coded frame k, give or take the delay.
        const std::size_t seam = piece.first_frame;
        for (std::size_t k = seam - 2; k < std::min(seam + 2, spliced_errors.size()); ++k) {
            EXPECT_LE(spliced_errors[k], whole_worst) << "around the seam at frame " << seam;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SplicedTrack,
                         ::testing::Values(QualityCase{"cbr192", {false, 192}, "-b:a 192k"},
                                           QualityCase{"vbr2", {true, 2}, "-q:a 2"}),
                         [](const auto& param) { return std::string(param.param.name); });

// The length frame says what ffmpeg's own says of the same frames: the frame and byte
// counts, the encoder delay and padding, the music length and CRC, and a seek table
// within a 256th.
TEST_F(RealPieces, TheLengthFrameAgreesWithTheEncodersOwn) {
    for (const char* quality : {"-b:a 128k", "-q:a 4"}) {
        SCOPED_TRACE(quality);
        const std::string path = (dir_ / "own.mp3").string();
        Run("-i '" + source_ + "' -c:a libmp3lame " + quality +
            " -reservoir 0 -id3v2_version 0 -f mp3 '" + path + "'");
        std::ifstream in(path, std::ios::binary);
        const Bytes file{std::istreambuf_iterator<char>(in), {}};
        std::string error;
        const auto own = velk::cli::ParseFrameHeader(file);
        ASSERT_TRUE(own.has_value());
        const std::span<const std::uint8_t> audio = std::span(file).subspan(own->length);
        const auto list = velk::cli::ListFrames(audio, error);
        ASSERT_TRUE(list.has_value()) << error;
        const auto ours = velk::cli::InfoFrame(audio, *list, samples_, error);
        ASSERT_TRUE(ours.has_value()) << error;
        ASSERT_EQ(ours->size(), own->length);
        const std::size_t tag = 4 + own->SideInfoBytes();
        const std::size_t lame = tag + 120;
        auto same = [&](std::size_t from, std::size_t count) {
            return std::equal(file.begin() + static_cast<long>(from),
                              file.begin() + static_cast<long>(from + count),
                              ours->begin() + static_cast<long>(from));
        };
        EXPECT_TRUE(same(0, 4)) << "header";
        EXPECT_TRUE(same(tag, 16)) << "tag name, flags, frames, bytes";
        for (std::size_t i = 0; i < 100; ++i) {
            EXPECT_LE(std::abs(file[tag + 16 + i] - (*ours)[tag + 16 + i]), 1) << "TOC " << i;
        }
        EXPECT_TRUE(same(lame + 21, 3)) << "delay and padding";
        EXPECT_TRUE(same(lame + 28, 6)) << "music length and CRC";
    }
}

// A spliced track written with the tag made apart (TagFor) is byte for byte what TagLib
// makes of it when it tags the whole track on disk, cover included; an untagged source
// gives no tag.
TEST_F(RealPieces, ATagMadeApartIsTheTagOfTheWholeTrack) {
    const std::string cover = (dir_ / "cover.png").string();
    Run("-f lavfi -i color=red:s=16x16 -frames:v 1 '" + cover + "'");
    const std::string tagged = (dir_ / "tagged.flac").string();
    Run("-f lavfi -i sine=frequency=440:duration=20 -i '" + cover +
        "' -map 0 -map 1 -c:v copy -disposition:v attached_pic -metadata 'title=Song Title' "
        "-metadata 'artist=坂本龍一' -metadata track=3/12 -ar 44100 '" +
        tagged + "'");
    const std::string bare = (dir_ / "bare.flac").string();
    Run("-f lavfi -i sine=frequency=440:duration=20 -fflags +bitexact -flags:a +bitexact "
        "-ar 44100 '" +
        bare + "'");
    for (const std::string& source : {tagged, bare}) {
        SCOPED_TRACE(source);
        const std::uint64_t samples = velk::cli::ReadSplitSource(source)->samples;
        std::vector<PieceRange> plan;
        const std::vector<Bytes> pieces =
            Pieces(source, samples, velk::cli::Mp3Quality{}, 250, plan);
        ASSERT_GE(pieces.size(), 2U);
        std::string error;
        const auto whole = SplicePieces(plan, pieces, samples, 44100, error);
        ASSERT_TRUE(whole.has_value()) << error;
        const std::string on_disk = Write("whole.mp3", *whole);
        ASSERT_TRUE(velk::cli::CopyTags(source, on_disk, error)) << error;
        std::ifstream in(on_disk, std::ios::binary);
        const Bytes expected{std::istreambuf_iterator<char>(in), {}};

        const auto track = velk::cli::SpliceInPlace(plan, pieces, samples, 44100, error);
        ASSERT_TRUE(track.has_value()) << error;
        Bytes head = track->info;
        head.insert(head.end(), track->audio.front().begin(),
                    track->audio.front().begin() + static_cast<long>(track->first_frame));
        const auto tag = velk::cli::TagFor(source, head, error);
        ASSERT_TRUE(tag.has_value()) << error;
        EXPECT_EQ(tag->empty(), source == bare);
        Bytes got = *tag;
        got.insert(got.end(), track->info.begin(), track->info.end());
        for (const auto run : track->audio) got.insert(got.end(), run.begin(), run.end());
        EXPECT_TRUE(got == expected) << got.size() << " bytes, TagLib's " << expected.size();
    }
}

bool NeverCancelled() {
    return false;
}

// A header that promises more than the file holds: the pieces past the real end come out
// empty and do not add up, so the queue converts the file whole, as it would have anyway.
TEST_F(RealPieces, PiecesThatDoNotAddUpGiveWayToAWholeConversionThatFindsTheFileShort) {
    const std::string short_flac = (dir_ / "short.flac").string();
    Run("-f lavfi -i sine=frequency=440:duration=12 -ar 44100 '" + short_flac + "'");
    std::fstream patch(short_flac, std::ios::binary | std::ios::in | std::ios::out);
    std::array<char, 26> head{};
    patch.read(head.data(), head.size());
    const std::uint64_t promised = 44100ULL * 60;
    head[21] = static_cast<char>((head[21] & 0xF0) | ((promised >> 32U) & 0xFU));
    for (int i = 0; i < 4; ++i) head[22 + i] = static_cast<char>(promised >> (24 - 8 * i));
    patch.seekp(0);
    patch.write(head.data(), head.size());
    patch.close();
    ASSERT_EQ(velk::cli::ReadSplitSource(short_flac)->samples, promised);

    velk::cli::ConvertQueue queue(velk::cli::Mp3Quality{}, &NeverCancelled,
                                  velk::cli::ConvertLimits{8, 0, 512ULL << 20U});
    queue.Add(short_flac);
    velk::cli::Conversion done = queue.Take(short_flac);
    // A file cut short (a copy that stopped, say) is damaged: the whole conversion says so
    // rather than pass part of the track for all of it.
    EXPECT_FALSE(done.mp3.open());
    EXPECT_NE(done.error.find("the decoder read only 12 s of its 60 s"), std::string::npos)
        << done.error;
}

}  // namespace
