// velk fsck on damaged images from the corpus: the exit codes a script relies on, the
// findings in text and JSON, and the repair reaching the image file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "corpus/raw_media.h"
#include "media/system_block.h"
#include "support/temp_dir.h"
#include "tables/fat.h"
#include "wire/byte_order.h"

#ifdef VELK_BIN

namespace velk::corpus {
namespace {

// Runs the velk program as a separate process on a small image and checks its exit code and
// printed findings. The fixture makes an image with two files; a test damages its tables through
// media_, then calls Image(), which releases the image so that the process can work on it. Damage
// therefore has to come before Image(). The codes checked are 0 for clean, 1 for repairable
// findings, 2 for damage beyond repair and 8 when there is no image.
struct Outcome {
    int code = -1;
    std::string out;  // stdout and stderr
};

// The command goes through a shell, so callers must quote paths themselves. The code stays -1 when
// the pipe cannot be opened or the program dies from a signal, which matches none of the expected
// codes.
Outcome Velk(const std::string& args) {
    Outcome run;
    const std::string command = std::string(VELK_BIN) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> chunk{};
    // Output is drained until fread returns 0 before pclose, so the program cannot be cut off
    // while it is still writing.
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
        run.out.append(chunk.data(), n);
    const int status = pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class CliFsck : public ::testing::Test {
  protected:
    void SetUp() override {
        media_ = std::make_unique<RawMedia>(folder_.path(), k4MB);
        media_->Put("/a.mp3", Pattern(9000, 1));
        media_->Put("/b.txt", Pattern(3000, 2));
    }
    // Hands the image to the velk process.
    std::string Image() {
        media_->Release();
        return "--image '" + media_->image().string() + "'";
    }

    // Declared before media_ so that it is destroyed after it: the folder outlives the image
    // inside.
    velk::test::TempDir folder_;
    std::unique_ptr<RawMedia> media_;
};

TEST_F(CliFsck, CleanPlayer) {
    const Outcome text = Velk(Image() + " fsck");
    EXPECT_EQ(text.code, 0) << text.out;
    EXPECT_EQ(text.out, "clean\n");
    const Outcome json = Velk(Image() + " fsck --json");
    EXPECT_EQ(json.code, 0) << json.out;
    EXPECT_NE(json.out.find("\"result\":0"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"findings\":[]"), std::string::npos) << json.out;
}

TEST_F(CliFsck, FoundThenRepairedThenClean) {
    // 0x7FFFFFFF is far more than a 4 MB player could have free.
    media_->EditSystemBlock([](Bytes& s) { EncodeFreeCounter(s.data(), 0x7FFFFFFF); });
    const std::string image = Image();

    const Outcome found = Velk(image + " fsck --json");
    EXPECT_EQ(found.code, 1) << found.out;
    EXPECT_NE(found.out.find("\"kind\":\"free-counter\""), std::string::npos) << found.out;
    EXPECT_NE(found.out.find("\"repairable\":true,\"repaired\":false"), std::string::npos)
        << found.out;

    const Outcome repaired = Velk(image + " fsck --repair");
    // The code tells what the run found, not what it left behind, so a successful repair still
    // gives 1 and the next run gives 0.
    EXPECT_EQ(repaired.code, 1) << repaired.out;
    EXPECT_NE(repaired.out.find("system block: "), std::string::npos) << repaired.out;
    EXPECT_NE(repaired.out.find("[free-counter, repaired]"), std::string::npos) << repaired.out;

    const Outcome again = Velk(image + " fsck");
    EXPECT_EQ(again.code, 0) << again.out;
}

TEST_F(CliFsck, DamageThatCannotBeRepaired) {
    const int a = media_->StartOf("/a.mp3");
    const int slot = media_->FatSlotOf(media_->StartOf("/b.txt"));
    media_->EditFat([&](Bytes& fat) {
        // b.txt's chain runs on into a.mp3's first block.
        const std::size_t run1 = static_cast<std::size_t>(slot) * 64 + fat::kRuns + fat::kRunBytes;
        // Turns the end mark after b.txt's single run into a second run of one block, then ends
        // the chain one run later. For slot 1 the entry starts at byte 64.
        StoreLe16(fat, run1, static_cast<std::uint32_t>(a));
        fat[run1 + 2] = 1;
        StoreLe16(fat, run1 + fat::kRunBytes, fat::kEndMark);
    });
    const std::string image = Image();
    // Asking for a repair must change neither the code nor the finding.
    for (const char* args : {" fsck", " fsck --repair"}) {
        const Outcome run = Velk(image + args);
        EXPECT_EQ(run.code, 2) << args << "\n" << run.out;
        EXPECT_NE(run.out.find("[shared-block, cannot be repaired]"), std::string::npos) << run.out;
    }
}

TEST_F(CliFsck, NoPlayerToCheck) {
    // The folder exists but the image does not.
    const Outcome run = Velk("--image '" + (folder_.path() / "none.img").string() + "' fsck");
    EXPECT_EQ(run.code, 8) << run.out;
    EXPECT_NE(run.out.find("velk: error: "), std::string::npos) << run.out;
}

}  // namespace
}  // namespace velk::corpus

#endif  // VELK_BIN
