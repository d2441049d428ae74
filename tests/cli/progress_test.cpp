// The progress line on a terminal: one row at any width, and the whole of a command of
// many files beside each file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ProgressTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1)";
        MakePlayer();
        MakeFolder(kFolder);
        for (int i = 0; i < 3; ++i) {
            WriteFile(std::string(kFolder) + "/a file with a long name, number " +
                          std::to_string(i) + ".mp3",
                      Pattern(200000, static_cast<unsigned>(i)));
        }
    }

    // velk on a terminal of that many columns; what it drew.
    std::string OnTerminal(int columns, const std::string& args) {
        RunOptions options;
        options.cwd = dir();
        const std::string command = "stty cols " + std::to_string(columns) + "; " + VELK_BIN +
                                    " --image " + image() + " " + args;
        const Result r = RunProgram("/usr/bin/script", {"-qec", command, "/dev/null"}, options);
        EXPECT_EQ(r.code, 0) << r.out;
        return r.out;
    }

    // The longest row drawn, in characters, the clear-to-end codes left out.
    static std::size_t WidestRow(const std::string& drawn) {
        std::size_t widest = 0;
        std::size_t row = 0;
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            if (drawn.compare(i, 3, "\x1b[K") == 0) {
                i += 2;
            } else if (drawn[i] == '\r' || drawn[i] == '\n') {
                row = 0;
            } else if ((static_cast<unsigned char>(drawn[i]) & 0xC0) != 0x80) {
                widest = std::max(widest, ++row);
            }
        }
        return widest;
    }

    static constexpr const char* kFolder =
        "A folder whose name alone is wider than a narrow terminal";
};

TEST_F(ProgressTest, OneRowAtAnyWidth) {
    for (const int columns : {30, 50, 80}) {
        const std::string drawn = OnTerminal(columns, std::string("put '") + kFolder + "' /");
        EXPECT_LT(WidestRow(drawn), static_cast<std::size_t>(columns)) << drawn;
        EXPECT_THAT(drawn, HasSubstr("\xE2\x80\xA6")) << columns;  // a path shortened
        ASSERT_EQ(Velk({"rm", "-r", std::string("/") + kFolder}).code, 0);
    }
}

TEST_F(ProgressTest, ManyFilesShowTheWhole) {
    const std::string put = OnTerminal(200, std::string("put '") + kFolder + "' /");
    EXPECT_THAT(put, HasSubstr("0/3 files"));
    EXPECT_THAT(put, HasSubstr("2/3 files"));
    EXPECT_THAT(put, HasSubstr("/ 585.9 KiB"));
    MakeFolder("out");
    const std::string get = OnTerminal(200, "get '/A*/*1.mp3' '/A*/*2.mp3' out");
    EXPECT_THAT(get, HasSubstr("1/2 files"));
    EXPECT_THAT(get, HasSubstr("/ 390.6 KiB"));
    // One file: its own figures only.
    const std::string one = OnTerminal(200, "get '/A*/*0.mp3' out");
    EXPECT_THAT(one, Not(HasSubstr(" files ")));
    // rm moves no bytes: the count of paths alone.
    const std::string rm = OnTerminal(200, "rm '/A*/*'");
    EXPECT_THAT(rm, HasSubstr("1.mp3  2/3 files\x1b[K"));
    EXPECT_THAT(rm, HasSubstr("3/3 files\x1b[K\r\n"));
}

// sync counts only what it will store: new and changed files, not the unchanged.
TEST_F(ProgressTest, SyncShowsTheWholeOfWhatItStores) {
    const std::string folder = std::string("'") + kFolder + "'";
    const std::string first = OnTerminal(200, "sync " + folder + " /S");
    EXPECT_THAT(first, HasSubstr("0/3 files"));
    EXPECT_THAT(first, HasSubstr("/ 585.9 KiB"));
    WriteFile(std::string(kFolder) + "/a file with a long name, number 1.mp3", Pattern(150000, 7));
    WriteFile(std::string(kFolder) + "/new.mp3", Pattern(250000, 8));
    const std::string second = OnTerminal(200, "sync " + folder + " /S");
    EXPECT_THAT(second, HasSubstr("1/2 files"));
    EXPECT_THAT(second, HasSubstr("/ 390.6 KiB"));
    EXPECT_THAT(OnTerminal(200, "sync " + folder + " /S"), Not(HasSubstr(" files ")));
}

}  // namespace
}  // namespace velk::cli_test
