// put with audio the player cannot play: copied with a line by default, converted to MP3
// with --transcode. The audio is made at test time with ffmpeg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ffmpeg_support.h"
#include "fixture.h"

namespace velk::cli_test {
namespace {

class TranscodePutTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "ffmpeg is not installed";
        }
        MakePlayer("2x128");
        MakeFolder("Album");
        Ffmpeg(
            "-f lavfi -i sine=frequency=440:duration=2 -metadata 'title=Song Title' "
            "-metadata 'artist=坂本龍一' -metadata track=1/3 'Album/01 Song.flac'");
        Ffmpeg("-f lavfi -i sine=frequency=330:duration=1 'Album/02 Other.wav'");
        Ffmpeg("-f lavfi -i sine=frequency=220:duration=1 -c:a libmp3lame 'Album/03 Plain.mp3'");
        WriteFile("Album/04 broken.flac", "fLaC" + std::string(3000, '\x7f'));
        WriteFile("Album/notes.txt", "liner notes\n");
        // 1 January 2020, noon UTC: the converted file keeps its source's time.
        const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{1577880000, 0}};
        utimensat(AT_FDCWD, Path("Album/01 Song.flac").c_str(), times.data(), 0);
        MakeFolder("tmp");
    }

    void Ffmpeg(const std::string& args) {
        const std::string command =
            "cd '" + dir() + "' && ffmpeg -v error -nostdin -y " + args + " </dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    RunOptions WithTmp() const { return RunOptions{{}, {}, {{"TMPDIR", Path("tmp")}}}; }

    // Each conversion started (a piece's included) noted in runs.txt, one source a line.
    RunOptions NotingConversions() {
        RunOptions options = WithTmp();
        options.env["VELK_TRANSCODE_TRACE"] = Path("runs.txt");
        return options;
    }
    // How many conversions of `source` runs.txt notes.
    std::size_t RunsOf(const std::string& source) {
        const std::string runs = ReadFile("runs.txt");
        std::size_t count = 0;
        for (std::size_t at = 0; (at = runs.find(source, at)) != std::string::npos; ++at) ++count;
        return count;
    }
};

TEST_F(TranscodePutTest, WithoutTheOptionAudioIsCopiedAsItIsWithALine) {
    const Result put = Velk({"put", "Album", "/"});
    ASSERT_EQ(put.code, 0) << put.err;
    for (const char* name : {"01 Song.flac", "02 Other.wav", "04 broken.flac"}) {
        EXPECT_NE(
            put.err.find(std::string(name) + ": audio the player cannot play; copied as it is"),
            std::string::npos)
            << name << "\n"
            << put.err;
    }
    EXPECT_EQ(put.err.find("notes.txt"), std::string::npos) << "other files are copied silently";
    EXPECT_EQ(put.err.find("Plain.mp3"), std::string::npos);
    const Result ls = Velk({"ls", "/Album"});
    EXPECT_NE(ls.out.find("01 Song.flac"), std::string::npos) << ls.out;
}

TEST_F(TranscodePutTest, ConvertsKeepsTagsAndTimeSkipsTheDamagedAndCopiesTheRest) {
    const Result put = Velk({"put", "--transcode", "Album", "/"}, WithTmp());
    EXPECT_EQ(put.code, 2) << "the damaged file fails, the rest is done\n" << put.err;
    EXPECT_NE(put.err.find("04 broken.flac: cannot be converted (the decoder says:"),
              std::string::npos)
        << put.err;

    const Result ls = Velk({"ls", "-l", "/Album"});
    for (const char* stored : {"01 Song.mp3", "02 Other.mp3", "03 Plain.mp3", "notes.txt"}) {
        EXPECT_NE(ls.out.find(stored), std::string::npos) << stored << "\n" << ls.out;
    }
    for (const char* absent : {"01 Song.flac", "02 Other.wav", "broken"}) {
        EXPECT_EQ(ls.out.find(absent), std::string::npos) << absent << "\n" << ls.out;
    }
    EXPECT_NE(ls.out.find("2020-01-01"), std::string::npos) << ls.out;

    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/Album", "out"}).code, 0);
    EXPECT_EQ(ReadFile("out/Album/03 Plain.mp3"), ReadFile("Album/03 Plain.mp3"));
    EXPECT_EQ(ReadFile("out/Album/notes.txt"), "liner notes\n");
    TagLib::MPEG::File song(Path("out/Album/01 Song.mp3").c_str());
    ASSERT_TRUE(song.isValid());
    const TagLib::PropertyMap tags = song.properties();
    EXPECT_EQ(tags["TITLE"].toString().to8Bit(true), "Song Title");
    EXPECT_EQ(tags["ARTIST"].toString().to8Bit(true), "坂本龍一");
    EXPECT_EQ(tags["TRACKNUMBER"].toString().to8Bit(true), "1/3");
    EXPECT_TRUE(std::filesystem::is_empty(Path("tmp"))) << "no temporary file outlives put";
}

// With more workers than files a long track is encoded in pieces by several encoders at
// once; it comes back whole with its tags, and a damaged track whose header looks right
// is still reported and skipped.
TEST_F(TranscodePutTest, ALongTrackConvertsInPiecesAndADamagedOneIsStillSkipped) {
    MakeFolder("Two");
    Ffmpeg(
        "-f lavfi -i sine=frequency=440:duration=40 -ar 44100 -metadata 'title=Long' "
        "'Two/1 Long.flac'");
    Ffmpeg("-f lavfi -i sine=frequency=330:duration=40 -ar 44100 'Two/2 Bad.flac'");
    // A bit depth the decoder refuses, in a header that still tells rate and length.
    std::string bad = ReadFile("Two/2 Bad.flac");
    bad[20] = static_cast<char>(bad[20] & 0xFE);
    bad[21] = static_cast<char>(bad[21] & 0x0F);
    WriteFile("Two/2 Bad.flac", bad);
    RunOptions options = NotingConversions();
    options.env["VELK_TRANSCODE_JOBS"] = "8";
    const Result put = Velk({"put", "--transcode", "Two", "/"}, options);
    EXPECT_EQ(put.code, 2) << put.err;
    EXPECT_THAT(put.err,
                ::testing::HasSubstr("2 Bad.flac: cannot be converted (the decoder says:"));
    EXPECT_GE(RunsOf("1 Long.flac"), 2U) << ReadFile("runs.txt");

    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/Two", "out"}).code, 0);
    EXPECT_FALSE(std::filesystem::exists(Path("out/Two/2 Bad.mp3")));
    EXPECT_EQ(DecodedSamples(Path("out/Two/1 Long.mp3")), 40 * 44100);
    TagLib::MPEG::File song(Path("out/Two/1 Long.mp3").c_str());
    EXPECT_EQ(song.properties()["TITLE"].toString().to8Bit(true), "Long");
    EXPECT_TRUE(std::filesystem::is_empty(Path("tmp"))) << "no piece outlives put";
}

TEST_F(TranscodePutTest, ALongNameLosesItsStemNeverItsExtension) {
    const std::string stem(200, 'x');
    MakeFolder("Long");
    std::filesystem::copy_file(Path("Album/02 Other.wav"), Path("Long/" + stem + ".wav"));
    const Result put = Velk({"put", "--transcode=v2", "Long", "/"});
    ASSERT_EQ(put.code, 0) << put.err;
    const Result ls = Velk({"ls", "/Long"});
    EXPECT_NE(ls.out.find(stem.substr(0, 113) + ".MP3"), std::string::npos) << ls.out;
}

TEST_F(TranscodePutTest, SyncConvertsAgainOnlyWhenTheSourceChanged) {
    std::filesystem::remove(Path("Album/04 broken.flac"));
    const Result first = Velk({"sync", "--transcode", "Album", "/Album"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.out.find("copied 4, replaced 0"), std::string::npos) << first.out;

    const Result again = Velk({"--meter", "sync", "--transcode", "Album", "/Album"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("copied 0, replaced 0, deleted 0, unchanged 4"), std::string::npos)
        << again.out;
    EXPECT_EQ(JsonNumber(again.err, "page_programs"), 0) << again.err;
    EXPECT_EQ(JsonNumber(again.err, "erases"), 0) << again.err;

    const std::array<timespec, 2> later{timespec{0, UTIME_OMIT}, timespec{1600000000, 0}};
    utimensat(AT_FDCWD, Path("Album/02 Other.wav").c_str(), later.data(), 0);
    const Result changed = Velk({"sync", "--transcode", "Album", "/Album"});
    ASSERT_EQ(changed.code, 0) << changed.err;
    EXPECT_NE(changed.out.find("copied 0, replaced 1, deleted 0, unchanged 3"), std::string::npos)
        << changed.out;
}

// A short album whose last track is long: with two encoders, that track starts beside the
// first (an album would otherwise end with it converting alone), the files handed over at
// once, and the player still gets them in the album's order.
TEST_F(TranscodePutTest, TheLongestTrackConvertsEarlyAndTheAlbumIsStoredInOrder) {
    MakeFolder("Mixed");
    for (int i = 1; i <= 4; ++i) {
        const int seconds = i == 4 ? 12 : 1;
        Ffmpeg("-f lavfi -i sine=frequency=" + std::to_string(200 + 50 * i) + ":duration=" +
               std::to_string(seconds) + " 'Mixed/0" + std::to_string(i) + " Track.flac'");
    }
    RunOptions options = NotingConversions();
    options.env["VELK_TRANSCODE_JOBS"] = "2";
    const Result put = Velk({"put", "--transcode", "Mixed", "/"}, options);
    ASSERT_EQ(put.code, 0) << put.err;

    const std::string runs = ReadFile("runs.txt");
    const std::string first_two = runs.substr(0, runs.find('\n', runs.find('\n') + 1));
    EXPECT_THAT(first_two, ::testing::HasSubstr("01 Track.flac")) << runs;
    EXPECT_THAT(first_two, ::testing::HasSubstr("04 Track.flac")) << runs;
    const Result ls = Velk({"ls", "/Mixed"});
    EXPECT_EQ(ls.out, "01 Track.mp3\n02 Track.mp3\n03 Track.mp3\n04 Track.mp3\n") << ls.out;
    EXPECT_TRUE(std::filesystem::is_empty(Path("tmp")));
}

// Three encoders, four tracks of one length: the fourth starts as the first three end, so
// little is left of them and it is cut for all three encoders, rather than converted alone
// while two of them idle.
TEST_F(TranscodePutTest, ATrackStartedAsTheOthersEndIsCutForTheIdleEncoders) {
    MakeFolder("Four");
    for (int i = 1; i <= 4; ++i) {
        Ffmpeg("-f lavfi -i sine=frequency=" + std::to_string(200 + 50 * i) +
               ":duration=12 -ar 44100 'Four/" + std::to_string(i) + " Track.flac'");
    }
    RunOptions options = NotingConversions();
    options.env["VELK_TRANSCODE_JOBS"] = "3";
    const Result put = Velk({"put", "--transcode", "Four", "/"}, options);
    ASSERT_EQ(put.code, 0) << put.err;
    EXPECT_GE(RunsOf("4 Track.flac"), 2U) << ReadFile("runs.txt");
    MakeFolder("out");
    ASSERT_EQ(Velk({"get", "/Four", "out"}).code, 0);
    EXPECT_EQ(DecodedSamples(Path("out/Four/4 Track.mp3")), 12 * 44100);
}

// Files after a subfolder are converted once: ahead of the folder's own files they would
// be passed over, thrown away and converted again.
TEST_F(TranscodePutTest, SyncConvertsEachFileOnceAroundASubfolder) {
    MakeFolder("Tree");
    MakeFolder("Tree/m sub");
    for (const char* name : {"Tree/a one.flac", "Tree/m sub/inner.flac", "Tree/z last.flac"}) {
        Ffmpeg("-f lavfi -i sine=frequency=300:duration=2 '" + std::string(name) + "'");
    }
    const Result sync = Velk({"sync", "--transcode", "Tree", "/Tree"}, NotingConversions());
    ASSERT_EQ(sync.code, 0) << sync.err;
    EXPECT_EQ(ReadFile("runs.txt"), "a one.flac\ninner.flac\nz last.flac\n");
    const Result ls = Velk({"ls", "-R", "/Tree"});
    EXPECT_THAT(ls.out, ::testing::HasSubstr("z last.mp3")) << ls.out;
    EXPECT_THAT(ls.out, ::testing::HasSubstr("inner.mp3")) << ls.out;
}

// MP3s and notes are stored as they are: an encoder started on them is only thrown away.
TEST_F(TranscodePutTest, SyncRunsTheEncoderOnlyOnWhatItConverts) {
    RunOptions options = NotingConversions();
    options.env["VELK_TRANSCODE_JOBS"] = "8";  // room to start on everything at once
    Velk({"sync", "--transcode", "Album", "/Album"}, options);
    const std::string runs = ReadFile("runs.txt");
    EXPECT_THAT(runs, ::testing::HasSubstr("01 Song.flac")) << runs;
    EXPECT_THAT(runs, ::testing::Not(::testing::HasSubstr("03 Plain.mp3"))) << runs;
    EXPECT_THAT(runs, ::testing::Not(::testing::HasSubstr("notes.txt"))) << runs;
}

// A cancel while conversions run ahead: the files stored stay, every encoder is gone and
// no temporary file is left, whichever signal it was.
class TranscodeCancel : public TranscodePutTest, public ::testing::WithParamInterface<int> {
  protected:
    // Signals put --transcode of "Long" once the progress shows `shown`, with `jobs`
    // encoders.
    void CancelAndCheck(const std::string& shown, const std::string& jobs) {
        RunOptions options = WithTmp();
        options.cwd = dir();
        options.env["VELK_TRANSCODE_JOBS"] = jobs;
        const Result r = RunVelkSignalledOnTerminal(
            {"--image", image(), "put", "--transcode", "Long", "/"}, options, shown, GetParam());
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr("cancelled")) << r.err;
        // The encoders die with velk; give the kernel a moment to reap them.
        bool any_left = true;
        for (int i = 0; i < 50 && any_left; ++i) {
            // Anchored at the program's name, so the shell running pgrep does not match.
            const std::string pattern = "^[^ ]*ffmpeg .*" + Path("Long");
            any_left = std::system(("pgrep -f '" + pattern + "' >/dev/null").c_str()) == 0;
            if (any_left) usleep(100000);
        }
        EXPECT_FALSE(any_left) << "an encoder outlived velk";
        EXPECT_TRUE(std::filesystem::is_empty(Path("tmp")));
        const Result check = Velk({"fsck"});
        EXPECT_EQ(check.code, 0) << check.out << check.err;
    }
};

TEST_P(TranscodeCancel, StopsTheEncodersAndLeavesNothingBehind) {
    // Eight files and two encoders: when the first is being stored, six wait and two
    // convert (the row's overall figure shows from the first file on).
    MakeFolder("Long");
    for (int i = 1; i <= 8; ++i) {
        Ffmpeg("-f lavfi -i sine=frequency=" + std::to_string(200 + 50 * i) +
               ":duration=30 'Long/" + std::to_string(i) + " Track.flac'");
    }
    CancelAndCheck("/8 files", "2");
}

TEST_P(TranscodeCancel, StopsATrackConvertingInPieces) {
    // A short track, then a long one cut into pieces for the other three encoders: the
    // signal comes while the first is stored and the pieces convert.
    MakeFolder("Long");
    Ffmpeg("-f lavfi -i sine=frequency=300:duration=60 -ar 44100 'Long/1 Short.flac'");
    Ffmpeg("-f lavfi -i sine=frequency=400:duration=300 -ar 44100 'Long/2 Long.flac'");
    CancelAndCheck("/2 files", "4");
}

INSTANTIATE_TEST_SUITE_P(Signals, TranscodeCancel, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& p) { return p.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(TranscodePutTest, WrongQualityOrNoConverterIsSaidUpFront) {
    const Result bad = Velk({"put", "--transcode=loud", "Album", "/"});
    EXPECT_EQ(bad.code, 64);
    EXPECT_NE(bad.err.find("--transcode takes a bit rate"), std::string::npos) << bad.err;

    // A velk without its lib/velk beside it: the converter module is missing.
    MakeFolder("alone");
    std::filesystem::copy_file(VELK_BIN, Path("alone/velk"));
    ASSERT_EQ(chmod(Path("alone/velk").c_str(), 0755), 0);
    const Result none =
        RunProgram(Path("alone/velk"), {"--image", image(), "put", "--transcode", "Album", "/"},
                   RunOptions{dir(), {}, {}});
    EXPECT_EQ(none.code, 1);
    EXPECT_THAT(none.err, ::testing::HasSubstr("--transcode needs velk's converter")) << none.err;
    // ../lib/velk beside alone/velk, named without the "..".
    EXPECT_THAT(none.err, ::testing::HasSubstr(Path("lib/velk/convert.so"))) << none.err;
    EXPECT_EQ(Velk({"ls", "/"}).out.find("Album"), std::string::npos) << "nothing was stored";
}

// FLAC goes to lib/velk/flac.so and needs no FFmpeg; without flac.so, convert.so takes
// everything; a source that needs convert.so when it will not load says the up-front
// message; and a velk without convert.so stops before storing anything.
TEST_F(TranscodePutTest, FlacNeedsOnlyItsOwnConverterAndFallsBackToFfmpegs) {
    const std::filesystem::path modules =
        std::filesystem::path(VELK_BIN).parent_path() / "../lib/velk";
    // A copy of velk with the modules given (a name without a file: a broken one).
    auto velk_with = [&](const std::string& name, std::initializer_list<const char*> present,
                         const char* broken) {
        MakeFolder(name + "/bin");
        MakeFolder(name + "/lib/velk");
        std::filesystem::copy_file(VELK_BIN, Path(name + "/bin/velk"));
        EXPECT_EQ(chmod(Path(name + "/bin/velk").c_str(), 0755), 0);
        for (const char* module : present) {
            std::filesystem::copy_file(modules / module, Path(name + "/lib/velk/" + module));
        }
        if (broken != nullptr) WriteFile(name + "/lib/velk/" + broken, "not a module\n");
        return Path(name + "/bin/velk");
    };
    auto put = [&](const std::string& velk, const std::string& to) {
        EXPECT_EQ(Velk({"mkdir", to}).code, 0);
        return RunProgram(velk, {"--image", image(), "put", "--transcode", "Album", to},
                          RunOptions{dir(), {}, {{"TMPDIR", Path("tmp")}}});
    };

    const Result fallback = put(velk_with("noflac", {"convert.so", "tags.so"}, nullptr), "/a");
    EXPECT_EQ(fallback.code, 2) << fallback.err;
    EXPECT_THAT(Velk({"ls", "/a/Album"}).out, ::testing::HasSubstr("01 Song.mp3"));

    const Result ffmpeg_broken =
        put(velk_with("badffmpeg", {"flac.so", "tags.so"}, "convert.so"), "/b");
    EXPECT_EQ(ffmpeg_broken.code, 2) << ffmpeg_broken.err;
    EXPECT_THAT(ffmpeg_broken.err,
                ::testing::HasSubstr("02 Other.wav: cannot be converted (--transcode needs velk's "
                                     "converter: cannot load velk's module " +
                                     Path("badffmpeg/lib/velk/convert.so")))
        << ffmpeg_broken.err;
    const Result ls = Velk({"ls", "/b/Album"});
    EXPECT_THAT(ls.out, ::testing::HasSubstr("01 Song.mp3"));
    EXPECT_THAT(ls.out, ::testing::Not(::testing::HasSubstr("Other")));

    const Result no_ffmpeg = put(velk_with("noffmpeg", {"flac.so", "tags.so"}, nullptr), "/c");
    EXPECT_EQ(no_ffmpeg.code, 1);
    EXPECT_THAT(no_ffmpeg.err,
                ::testing::HasSubstr("--transcode needs velk's converter: cannot load velk's "
                                     "module " +
                                     Path("noffmpeg/lib/velk/convert.so")))
        << no_ffmpeg.err;
    EXPECT_EQ(Velk({"ls", "/c"}).out.find("Album"), std::string::npos) << "nothing was stored";
}

// A put of FLACs never loads FFmpeg's converter, whose load would hold up every other; a
// source that needs it has it loaded (the loader's own account of the files it maps).
TEST_F(TranscodePutTest, OnlyASourceThatNeedsItLoadsFfmpegsConverter) {
    MakeFolder("Flacs");
    Ffmpeg("-f lavfi -i sine=frequency=440:duration=1 -ac 2 'Flacs/1 Stereo.flac'");
    Ffmpeg("-f lavfi -i sine=frequency=330:duration=1 -ar 48000 'Flacs/2 Mono.flac'");
    RunOptions loads = WithTmp();
    loads.env["LD_DEBUG"] = "files";
    const Result flacs = Velk({"put", "--transcode", "Flacs", "/"}, loads);
    ASSERT_EQ(flacs.code, 0) << flacs.err;
    EXPECT_THAT(flacs.err, ::testing::HasSubstr("lib/velk/flac.so"));
    EXPECT_THAT(flacs.err, ::testing::Not(::testing::HasSubstr("lib/velk/convert.so")));
    EXPECT_THAT(Velk({"ls", "/Flacs"}).out, ::testing::HasSubstr("2 Mono.mp3"));

    const Result mixed = Velk({"put", "--transcode", "Album", "/"}, loads);
    EXPECT_EQ(mixed.code, 2) << "the damaged file fails";
    EXPECT_THAT(mixed.err, ::testing::HasSubstr("lib/velk/convert.so"));
    EXPECT_THAT(Velk({"ls", "/Album"}).out, ::testing::HasSubstr("02 Other.mp3"));
}

}  // namespace
}  // namespace velk::cli_test
