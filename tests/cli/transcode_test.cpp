// Telling what the player can play, and converting the rest on the way in. The audio is
// made here, at test time, with the ffmpeg program.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "transcode/content_kind.h"
#include "transcode/convert_order.h"
#include "transcode/convert_queue.h"
#include "transcode/encoder.h"
#include "transcode/mp3_frames.h"

#include "ffmpeg_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using velk::cli::ContentKind;
using velk::cli_test::DecodedSamples;

// Exercises how audio is recognised, how a quality setting is parsed, which queued conversion goes
// next, and what a real conversion to MP3 produces. The byte builders feed table rows straight to
// the parsing functions, so those tests need no audio program. The conversion tests have ffmpeg
// write a source into the fixture's folder, pass it to ConvertQueue or straight to ConvertToMp3,
// and then inspect the open result with TagLib, the frame header parser or a decoder. A failed or
// stopped conversion shows itself as a result whose mp3 is not open and whose error is filled in.
std::vector<unsigned char> Bytes(std::initializer_list<int> values) {
    std::vector<unsigned char> out;
    for (const int v : values) out.push_back(static_cast<unsigned char>(v));
    return out;
}

// Zero-pads short text up to pad_to but never cuts longer text: "fLaC" becomes 4 letters and 60
// zero bytes. The view carries its own length, so a text with zero bytes inside must come as an sv
// literal or a sized string; a plain literal would end at the first zero.
std::vector<unsigned char> Text(std::string_view text, std::size_t pad_to = 64) {
    std::vector<unsigned char> out(text.begin(), text.end());
    out.resize(std::max(pad_to, out.size()), 0);
    return out;
}

// `count` MPEG-1 frames of 128 kbit/s at 44.1 kHz (417 bytes each) of the given layer bits.
std::vector<unsigned char> Frames(int count, int layer_bits = 1) {
    std::vector<unsigned char> out;
    for (int i = 0; i < count; ++i) {
        // 0xF8 holds the low sync bits and the MPEG-1 version, the layer goes into the next two
        // bits, and the last bit says that no checksum follows. With the default layer_bits of 1,
        // which is layer III, this gives 0xFB; with 2, layer II, it gives 0xFD.
        const auto b1 = static_cast<unsigned char>(0xF8 | (layer_bits << 1) | 1);
        const std::size_t bytes = layer_bits == 3 ? 48 * 4 /* layer I: 12 slots of 4 */ : 417;
        // The 0x55 filler cannot be taken for the 0xFF that begins a frame, so the sync words
        // found are just the ones written here.
        std::vector<unsigned char> frame(bytes, 0x55);
        frame[0] = 0xFF;
        frame[1] = b1;
        frame[2] = layer_bits == 3 ? 0x40 : 0x90;
        frame[3] = 0x00;
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

std::vector<unsigned char> Concat(std::vector<unsigned char> a,
                                  const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One row of the sniffing table: head is all that SniffStream gets to see, and what appears in
// failure messages.
struct SniffCase {
    const char* what;
    std::vector<unsigned char> head;
    ContentKind expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's description in place of
// a dump of the struct's bytes.
void PrintTo(const SniffCase& c, std::ostream* os) {
    *os << c.what;
}

class Sniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, TellsTheKindByTheFirstBytes) {
    EXPECT_EQ(velk::cli::SniffStream(GetParam().head), GetParam().expected) << GetParam().what;
}

// Tests are named by index because the descriptions contain spaces, which a GoogleTest name may
// not. The m4a head starts with zero bytes, so it needs the explicit length of 12. Its literal is
// split after \x20, and the AVI one after \x00, because the next letter is a hex digit and would
// be read into the escape. The stray sync word has a valid MP3 header, but no second header
// follows in the 600 bytes after it, so one header alone must not count as audio.
INSTANTIATE_TEST_SUITE_P(
    Heads, Sniff,
    ::testing::Values(
        SniffCase{"mp3 frames", Frames(3), ContentKind::Mp3},
        SniffCase{"mp3 frames after padding", Concat(std::vector<unsigned char>(100, 0), Frames(2)),
                  ContentKind::Mp3},
        SniffCase{"layer II frames", Frames(3, 2), ContentKind::OtherAudio},
        SniffCase{"flac", Text("fLaC"), ContentKind::OtherAudio},
        SniffCase{"ogg", Text("OggS"), ContentKind::OtherAudio},
        SniffCase{"wav", Text("RIFF\x24\x00\x00\x00WAVEfmt "sv), ContentKind::OtherAudio},
        SniffCase{"riff that is not wave",
                  Text("RIFF\x24\x00\x00\x00"
                       "AVI LIST"sv),
                  ContentKind::NotAudio},
        SniffCase{"m4a",
                  Text(std::string("\0\0\0\x20"
                                   "ftypM4A ",
                                   12)),
                  ContentKind::OtherAudio},
        SniffCase{"adts aac", Bytes({0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}),
                  ContentKind::OtherAudio},
        SniffCase{"one stray sync word in a binary",
                  Concat(Bytes({0xFF, 0xFB, 0x90, 0x00}), std::vector<unsigned char>(600, 0x12)),
                  ContentKind::NotAudio},
        SniffCase{"text", Text("just some notes\n"), ContentKind::NotAudio},
        SniffCase{"empty", {}, ContentKind::NotAudio}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(Id3v2, SizeIsHeaderBodyAndFooter) {
    // Each size byte carries seven bits, so 02 01 means 2 * 128 + 1 = 257, to which the 10-byte
    // header is added.
    EXPECT_EQ(velk::cli::Id3v2TagBytes(Text("ID3\x03\x00\x00\x00\x00\x02\x01"sv)), 10U + 257U);
    // Flag 0x10 in a version 4 tag announces a footer, another 10 bytes that the size field leaves
    // out: 25 in all.
    EXPECT_EQ(velk::cli::Id3v2TagBytes(Text("ID3\x04\x00\x10\x00\x00\x00\x05"sv)), 10U + 5U + 10U);
    // A size byte with its top bit set breaks the seven-bit rule, so this is no tag and its length
    // is 0.
    EXPECT_EQ(velk::cli::Id3v2TagBytes(Text("ID3\x03\x00\x00\x80\x00\x00\x00"sv)), 0U);
    EXPECT_EQ(velk::cli::Id3v2TagBytes(Text("ID")), 0U);
}

// Empty text is valid and means a constant 192 kbit/s. The scale letter may be of either case but
// needs a number, and 10 is already past the end of the scale.
TEST(Mp3Quality, ParsesRatesAndTheVbrScale) {
    struct Row {
        const char* text;
        bool ok;
        bool vbr;
        int value;
    };
    for (const Row& row :
         {Row{"", true, false, 192}, Row{"128", true, false, 128}, Row{"320", true, false, 320},
          Row{"v2", true, true, 2}, Row{"V0", true, true, 0}, Row{"v10", false, false, 0},
          Row{"1000", false, false, 0}, Row{"abc", false, false, 0}, Row{"-5", false, false, 0},
          Row{"v", false, false, 0}}) {
        const auto q = velk::cli::ParseMp3Quality(row.text);
        ASSERT_EQ(q.has_value(), row.ok) << row.text;
        // A rejected text has no quality to compare, so the vbr and value columns of those rows
        // are mere fillers.
        if (!q) continue;
        EXPECT_EQ(q->vbr, row.vbr) << row.text;
        EXPECT_EQ(q->value, row.value) << row.text;
    }
}

TEST(ConversionOrder, NextStoredFirstThenTheLongestAhead) {
    using velk::cli::OrderCandidate;
    // The first field tells whether the conversion can still be picked, the second is its length.
    // A started one has false and must be passed over whatever its length.
    constexpr OrderCandidate kRunning{false, 0};
    struct Row {
        const char* what;
        std::vector<OrderCandidate> ahead;
        std::optional<std::size_t> pick;
    };
    // The pick is an index into ahead, whose first entry is the next one to be stored. In the
    // fourth row that one is already running, so the choice falls on the longest of 300, 900 and
    // 20, at index 2. In the last row the 900 has already started, so the startable 1 wins.
    const std::vector<Row> rows{
        {"nothing queued", {}, std::nullopt},
        {"all started", {kRunning, kRunning}, std::nullopt},
        {"the next stored waits, however short", {{true, 1}, {true, 900}}, 0},
        {"the longest ahead", {kRunning, {true, 300}, {true, 900}, {true, 20}}, 2},
        {"equal lengths keep the stored order", {kRunning, {true, 5}, {true, 5}}, 1},
        {"only started ones are longer", {kRunning, {false, 900}, {true, 1}}, 2},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(velk::cli::PickNextConversion(row.ahead), row.pick) << row.what;
    }
}

// Handed to ConvertQueue as its cancellation check by the tests that let conversions run to their
// end.
bool NeverCancelled() {
    return false;
}

class Conversion : public velk::cli_test::FfmpegFolderTest {
  protected:
    // A tagged FLAC of two seconds with a cover, as a music library holds.
    fs::path MakeTaggedFlac(const std::string& name) {
        const fs::path cover = dir_ / "cover.png";
        Run("-f lavfi -i color=red:s=16x16 -frames:v 1 '" + cover.string() + "'");
        const fs::path flac = dir_ / name;
        // Both inputs are mapped, or ffmpeg would choose the streams itself. The picture is copied
        // as PNG, and attached_pic marks it as a cover instead of a video track. The totals in
        // 3/12 and 1/2 are there to show that they survive too.
        Run("-f lavfi -i sine=frequency=440:duration=2 -i '" + cover.string() +
            "' -map 0 -map 1 -c:v copy -disposition:v attached_pic -metadata 'title=Song Title' "
            "-metadata 'artist=坂本龍一' -metadata album=Album -metadata track=3/12 "
            "-metadata disc=1/2 -metadata date=1999 '" +
            flac.string() + "'");
        return flac;
    }
};

TEST_F(Conversion, KeepsTagsCoverAndTheSourcesTime) {
    const fs::path flac = MakeTaggedFlac("a.flac");
    // UTIME_OMIT leaves the access time alone, and the modification time becomes a date long past,
    // which a freshly written MP3 could not have by chance.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, flac.c_str(), times, 0), 0);
    EXPECT_EQ(velk::cli::SniffHostFile(flac, "a.flac"), ContentKind::OtherAudio);

    // Whatever watches the user's music must see no write: the source is only ever read.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is added after utimensat, whose change of times would itself raise IN_ATTRIB.
    ASSERT_GE(inotify_add_watch(watch, flac.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB), 0);

    velk::cli::ConvertQueue queue(velk::cli::Mp3Quality{}, &NeverCancelled);
    queue.Add(flac);
    velk::cli::Conversion done = queue.Take(flac);
    ASSERT_TRUE(done.mp3.open()) << done.error;
    EXPECT_EQ(velk::cli::SniffHostFile(done.mp3.Path(), "a.mp3"), ContentKind::Mp3);
    alignas(inotify_event) std::array<char, 4096> events{};
    // The descriptor does not block, so with no event waiting the read fails and returns -1. A
    // positive count would mean that the source was written to or had its attributes changed.
    EXPECT_LT(read(watch, events.data(), events.size()), 0) << "the source was opened to write";
    close(watch);
    struct stat st {};
    ASSERT_EQ(fstat(done.mp3.fd(), &st), 0);
    // The MP3 carries the source's modification time, not the moment of conversion.
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);

    TagLib::MPEG::File mp3(done.mp3.Path().c_str());
    ASSERT_NE(mp3.ID3v2Tag(), nullptr);
    const TagLib::PropertyMap tags = mp3.properties();
    EXPECT_EQ(tags["TITLE"].toString().to8Bit(true), "Song Title");
    EXPECT_EQ(tags["ARTIST"].toString().to8Bit(true), "坂本龍一");
    EXPECT_EQ(tags["ALBUM"].toString().to8Bit(true), "Album");
    EXPECT_EQ(tags["TRACKNUMBER"].toString().to8Bit(true), "3/12");
    EXPECT_EQ(tags["DISCNUMBER"].toString().to8Bit(true), "1/2");
    // APIC is the ID3v2 frame that holds an attached picture.
    EXPECT_FALSE(mp3.ID3v2Tag()->frameListMap()["APIC"].isEmpty()) << "the cover is kept";
}

// The extension makes ffmpeg choose the container and also names the test, so it must stay plain
// letters and digits. An empty codec leaves the choice to ffmpeg.
struct FormatCase {
    const char* extension;
    const char* codec;  // ffmpeg's arguments for the source
};

// Conversion already derives from the GoogleTest base, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class EachFormat : public Conversion, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EachFormat, ConvertsKeepingTagsAndLength) {
    const fs::path source = dir_ / (std::string("tone.") + GetParam().extension);
    // 48 kHz is a rate that Opus and MP3 both support, so the length comparison below needs no
    // change of rate.
    Run("-f lavfi -i sine=frequency=523:duration=3 -ar 48000 " + std::string(GetParam().codec) +
        " '" + source.string() + "'");
    {
        // TagLib writes the tags in the form native to each container. The inner scope closes the
        // file before it is sniffed and converted.
        TagLib::FileRef tagged(source.c_str());
        ASSERT_FALSE(tagged.isNull()) << source;
        tagged.tag()->setTitle(TagLib::String("Étude", TagLib::String::UTF8));
        tagged.tag()->setArtist(TagLib::String("宇多田ヒカル", TagLib::String::UTF8));
        tagged.tag()->setAlbum("Album");
        tagged.tag()->setTrack(7);
        ASSERT_TRUE(tagged.save());
    }
    EXPECT_EQ(velk::cli::SniffHostFile(source, source.filename()), ContentKind::OtherAudio);

    velk::cli::ConvertQueue queue(velk::cli::Mp3Quality{}, &NeverCancelled);
    // Nothing was added beforehand: Take must also convert a source the queue has not heard of.
    velk::cli::Conversion done = queue.Take(source);
    ASSERT_TRUE(done.mp3.open()) << done.error;
    TagLib::MPEG::File mp3(done.mp3.Path().c_str());
    const TagLib::PropertyMap tags = mp3.properties();
    EXPECT_EQ(tags["TITLE"].toString().to8Bit(true), "Étude");
    EXPECT_EQ(tags["ARTIST"].toString().to8Bit(true), "宇多田ヒカル");
    EXPECT_EQ(tags["ALBUM"].toString().to8Bit(true), "Album");
    EXPECT_EQ(tags["TRACKNUMBER"].toString().to8Bit(true), "7");
    const long samples = DecodedSamples(source, 48000);
    ASSERT_GT(samples, 0);
    // The decoder is another process: it reaches the unnamed file through this one.
    const std::string mp3_path =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(done.mp3.fd());
    // Both counts are taken at 48 kHz, so they compare directly. An MPEG-1 layer III frame is 1152
    // samples, or 24 ms here, against about 144000 samples for the three seconds.
    EXPECT_LE(std::labs(DecodedSamples(mp3_path, 48000) - samples), 1152) << "within one frame";
}

INSTANTIATE_TEST_SUITE_P(Formats, EachFormat,
                         ::testing::Values(FormatCase{"flac", ""},
                                           FormatCase{"ogg", "-c:a libvorbis"},
                                           FormatCase{"opus", "-c:a libopus"},
                                           FormatCase{"m4a", "-c:a aac"}, FormatCase{"wav", ""}),
                         [](const auto& param) { return std::string(param.param.extension); });

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.extension;
}

// A header that cannot be read, and a sound header over audio the decoder skips without
// a word (ffmpeg then ends well, with almost nothing made).
TEST_F(Conversion, ADamagedFileSaysWhyAndGivesNothing) {
    const fs::path broken = dir_ / "broken.flac";
    std::ofstream(broken) << "fLaC" << std::string(3000, '\x7f');
    const fs::path junk = dir_ / "junk.flac";
    Run("-f lavfi -i sine=frequency=440:duration=5 -ac 2 -ar 44100 '" + junk.string() + "'");
    {
        // Opening for both reading and writing keeps the existing content. The first 8192 bytes
        // stay as ffmpeg wrote them and the rest is overwritten up to the same file size. Leaving
        // the scope flushes it all before the conversion starts.
        std::fstream f(junk, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(8192);
        f << std::string(static_cast<std::size_t>(fs::file_size(junk)) - 8192, '\x55');
    }
    for (const fs::path& source : {broken, junk}) {
        SCOPED_TRACE(source.filename());
        velk::cli::ConvertQueue queue(velk::cli::Mp3Quality{}, &NeverCancelled);
        velk::cli::Conversion done = queue.Take(source);
        EXPECT_FALSE(done.mp3.open());
        // The message must blame the decoder, but its exact wording is left open.
        EXPECT_NE(done.error.find("decoder"), std::string::npos) << done.error;
    }
}

// The rate and channels LAME is given, as the ffmpeg program chose them: the encoder's
// rate nearest the source's, mono kept, everything else mixed to stereo.
TEST_F(Conversion, TheEncoderGetsTheNearestRateAndMonoOrStereo) {
    struct Case {
        int rate;
        int channels;
        int mp3_rate;
        bool mono;
    };
    // MP3 rates run from 8000 to 48000 Hz, so 96000 and 88200 come down to 48000 and 7000 goes up
    // to 8000. Six and three channels both end as stereo.
    constexpr std::array<Case, 6> cases{{
        {96000, 6, 48000, false},
        {88200, 2, 48000, false},
        {44100, 1, 44100, true},
        {22050, 2, 22050, false},
        {8000, 1, 8000, true},
        {7000, 3, 8000, false},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        const fs::path source = dir_ / "tone.flac";
        Run("-f lavfi -i sine=frequency=300:duration=1:sample_rate=" + std::to_string(c.rate) +
            " -ac " + std::to_string(c.channels) + " '" + source.string() + "'");
        const velk::cli::Conversion done =
            velk::cli::ConvertToMp3(source, velk::cli::Mp3Quality{}, nullptr);
        ASSERT_TRUE(done.mp3.open()) << done.error;
        std::vector<std::uint8_t> mp3;
        ASSERT_TRUE(velk::cli::ReadWhole(done.mp3.fd(), mp3));
        // Rate and channels are read from the MP3's own frame header, so this checks what was
        // really encoded.
        const std::optional<velk::cli::Mp3FrameHeader> head = velk::cli::ParseFrameHeader(mp3);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->sample_rate, c.mp3_rate);
        EXPECT_EQ(head->mono, c.mono);
    }
}

// A stop ends a conversion midway with nothing made; one set before it starts, at once.
TEST_F(Conversion, AStopEndsItWithNothingMade) {
    const fs::path source = dir_ / "long.flac";
    // Five minutes of stereo make the conversion last well beyond the 50 ms after which the second
    // half of the test stops it.
    Run("-f lavfi -i sine=frequency=440:duration=300 -ac 2 -ar 44100 '" + source.string() + "'");
    int stop = 1;
    velk::cli::Conversion done = velk::cli::ConvertToMp3(source, velk::cli::Mp3Quality{}, &stop);
    EXPECT_FALSE(done.mp3.open());
    EXPECT_EQ(done.error, "the conversion was stopped");

    stop = 0;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(50ms);
        // The converter looks at this plain int while it runs in the other thread, so the store
        // has to be atomic to avoid a data race.
        std::atomic_ref<int>(stop).store(1);
    });
    done = velk::cli::ConvertToMp3(source, velk::cli::Mp3Quality{}, &stop);
    // The thread refers to the local stop and must end before that goes away; destroying a
    // joinable thread would also terminate the program.
    stopper.join();
    EXPECT_FALSE(done.mp3.open());
    EXPECT_EQ(done.error, "the conversion was stopped") << "300 s of audio took under 50 ms?";
}

TEST_F(Conversion, APassedSourceIsDroppedAndTheRestComeInOrder) {
    const fs::path a = MakeTaggedFlac("a.flac");
    const fs::path b = dir_ / "b.flac";
    const fs::path c = dir_ / "c.flac";
    // Copies of one file make three conversions of equal length, so the sources differ in nothing
    // but their paths.
    fs::copy_file(a, b);
    fs::copy_file(a, c);
    velk::cli::ConvertQueue queue(velk::cli::Mp3Quality{true, 5}, &NeverCancelled,
                                  velk::cli::ConvertLimits{2, 1, 1});
    for (const fs::path& p : {a, b, c}) queue.Add(p);
    EXPECT_TRUE(queue.Take(b).mp3.open());  // a is passed over
    EXPECT_TRUE(queue.Take(c).mp3.open());
    const auto counts = queue.counts();
    // The passed source a must not count as converted, even though it was first in line, nor may
    // it linger in one of the other three counts.
    EXPECT_EQ(counts.converted, 2U);
    EXPECT_EQ(counts.ready + counts.running + counts.queued, 0U);
}

}  // namespace
