// velk format erases only the blocks the old file system used, when its system block can
// be trusted; --full, or a system block it cannot trust, erases every free block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace velk::cli_test {
namespace {

using ::testing::HasSubstr;

constexpr int kFileBlocks = 20;  // of 16 KiB

class FormatTest : public CliTest {
  protected:
    // The erases the format made, by the meter.
    long long MeteredErases(std::vector<std::string> format_args) {
        format_args.insert(format_args.begin(), "--meter");
        const Result r = Velk(format_args);
        EXPECT_EQ(r.code, 0) << r.err;
        return JsonNumber(r.err, "erases");
    }
    void FreshPlayer() {
        std::filesystem::remove(image());
        MakePlayer("1x64");
    }
};

TEST_F(FormatTest, ErasesWhatTheOldFileSystemUsedOrEverythingWhenItCannotBeTrusted) {
    FreshPlayer();
    const long long quick_empty = MeteredErases({"-y", "format"});
    const long long full_empty = MeteredErases({"-y", "format", "--full"});
    // 4096 blocks: the free ones beside the few the tables take.
    ASSERT_GT(full_empty, 4000);
    ASSERT_LT(quick_empty, 10) << "an empty player: only the table and system blocks";

    struct Case {
        const char* what;
        std::vector<std::string> patch;  // of block 0, for the patch tool; none when empty
        std::vector<std::string> format;
        long long erases;
    };
    const Case cases[] = {
        {"a sound file system", {}, {"-y", "format"}, quick_empty + kFileBlocks},
        {"--full", {}, {"-y", "format", "--full"}, full_empty},
        {"another signature", {"set", "464", "0x74"}, {"-y", "format"}, full_empty},
        {"other chips", {"set", "1", "0x75"}, {"-y", "format"}, full_empty},
    };
    WriteFile("a.mp3", Pattern(kFileBlocks * 16384, 1));
    WriteFile("b.mp3", Pattern(5000, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshPlayer();
        ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
        if (!c.patch.empty()) {
            std::vector<std::string> how = {image(), "0"};
            how.insert(how.end(), c.patch.begin(), c.patch.end());
            ASSERT_EQ(RunProgram(PATCH_BLOCK_BIN, how).code, 0);
        }
        EXPECT_EQ(MeteredErases(c.format), c.erases);
        EXPECT_EQ(Velk({"ls", "/"}).out, "");

        // The next file lands on the blocks the old one had.
        ASSERT_EQ(Velk({"put", "b.mp3", "/"}).code, 0);
        EXPECT_EQ(JsonNumber(Velk({"sim", "stats", "--json"}).out, "program_twice"), 0);
        const Result fsck = Velk({"fsck"});
        EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    }
}

// A format cut short may have replaced the old bitmap already: the next command finishes it
// erasing every free block.
TEST_F(FormatTest, AFormatCutShortIsFinishedErasingEveryFreeBlock) {
    FreshPlayer();
    const long long full_empty = MeteredErases({"-y", "format", "--full"});
    WriteFile("a.mp3", Pattern(kFileBlocks * 16384, 1));
    ASSERT_EQ(Velk({"put", "a.mp3", "/"}).code, 0);
    WriteFile("player.img.format", "velk format\n");
    const Result r = Velk({"--meter", "ls", "/"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("an earlier format was cut short; finishing it"));
    EXPECT_EQ(JsonNumber(r.err, "erases"), full_empty);
    EXPECT_EQ(r.out, "");
}

TEST_F(FormatTest, HelpSaysWhenToEraseEveryBlock) {
    const Result r = Velk({"format", "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("--full"));
    EXPECT_THAT(r.out, HasSubstr("other software"));
}

}  // namespace
}  // namespace velk::cli_test
