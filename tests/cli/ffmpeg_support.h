// What the conversion tests share: ffmpeg found on PATH, a folder of their own for the
// audio they make at test time, and a decoder's count of a file's samples.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "transcode/encoder.h"

namespace velk::cli_test {

// The ffmpeg program's path, or empty when it is not on PATH: the tests make their audio
// with it.
inline std::string FindFfmpeg() {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/ffmpeg";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Samples of the mono audio ffmpeg decodes from path, at `rate` Hz (0: the file's own):
// the converted file's LAME tag trims the encoder's delay and padding, so a source and its
// MP3 count the same way. -1 when nothing could be decoded.
inline long DecodedSamples(const std::string& path, int rate = 0) {
    const std::string resample = rate > 0 ? " -ar " + std::to_string(rate) : "";
    const std::string command = "ffmpeg -v error -nostdin -i '" + path + "' -ac 1" + resample +
                                " -f s16le - </dev/null | wc -c";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    long bytes = -1;
    if (pipe && std::fscanf(pipe.get(), "%ld", &bytes) != 1) bytes = -1;
    return bytes / 2;
}

// Skipped where ffmpeg is not installed; the folder goes with the test.
class FfmpegFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ffmpeg_ = FindFfmpeg();
        if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed";
        const std::string suite =
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
        dir_ = std::filesystem::temp_directory_path() /
               ("velk-" + suite + "-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // ffmpeg with `args`, quietly; the test stops when it fails.
    void Run(const std::string& args) {
        const std::string command = ffmpeg_ + " -v error -nostdin -y " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string ffmpeg_;
    std::filesystem::path dir_;
};

}  // namespace velk::cli_test
