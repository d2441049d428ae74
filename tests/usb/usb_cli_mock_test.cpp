// `velk --usb VID:PID` against a simulated player image behind an emulated USB
// device. Each velk run is a child process; umockdev's preload library and testbed
// reach it through the environment, and its ioctls come back to this process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/player.h"
#include "usb/mock_player_function.h"
#include "usb/mock_usb_device.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

struct VelkRun {
    int exit_code = -1;
    std::string out;
};

class UsbCli : public ::testing::Test {
  protected:
    void SetUp() override {
#if !defined(VELK_CLI_PATH)
        GTEST_SKIP() << "the velk command is not built";
#else
        if (!InMockEnvironment()) GTEST_SKIP() << "needs umockdev-wrapper";
        folder = fs::temp_directory_path() / ("velk-usb-cli-" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder / "back");
        image = (folder / "player.img").string();
        sim::PlayerConfig config;
        config.chips = {{0xEC, 0xE3}};
        std::string error;
        ASSERT_TRUE(sim::Player::CreateImage(image, config, error)) << error;
        player = sim::Player::OpenImage(image, error);
        ASSERT_NE(player, nullptr) << error;
        function = std::make_unique<PlayerFunction>(*player);
        device = &bus.Plug(*function);
#endif
    }
    void TearDown() override {
        if (!folder.empty()) fs::remove_all(folder);
    }

    // Runs velk with these arguments in the test folder; stdout and the exit code.
    // VELK_FAST_LINK is set to fast_link ("0" paged, "1" whole blocks), VELK_USB_ASYNC to
    // usb_async ("0" plain transfers, "1" queued). The undo journal, named by the player's
    // ids, is kept in the test folder: cases run side by side.
    VelkRun Velk(const std::string& arguments, const std::string& fast_link = "1",
                 const std::string& usb_async = "1") {
#if defined(VELK_CLI_PATH)
        const std::string command = "cd '" + folder.string() + "' && XDG_STATE_HOME='" +
                                    folder.string() + "/state' VELK_FAST_LINK=" + fast_link +
                                    " VELK_USB_ASYNC=" + usb_async + " '" VELK_CLI_PATH "' -q " +
                                    arguments + " 2>&1";
        VelkRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return run;
        std::array<char, 4096> chunk{};
        while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
            run.out.append(chunk.data(), n);
        }
        const int status = pclose(pipe);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
#else
        (void)arguments;
        (void)fast_link;
        (void)usb_async;
        return {};
#endif
    }

    // Releases the image for a velk run of its own.
    void UnplugAndRelease() {
        device->Unplug();
        player.reset();
    }

    fs::path folder;
    std::string image;
    MockUsbBus bus;
    std::unique_ptr<sim::Player> player;
    std::unique_ptr<PlayerFunction> function;
    MockUsbDevice* device = nullptr;
};

std::vector<char> ReadHostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The info text without its first words, which name the device it came from.
std::string WithoutDeviceName(const std::string& info) {
    const std::size_t colon = info.find(": ");
    return colon == std::string::npos ? info : info.substr(colon);
}

// The meter line up to its NAND counts: what the link layer saw.
std::string LinkPart(const std::string& line) {
    return line.substr(0, line.find(",\"page_programs\":"));
}

// The link's grouping (VELK_FAST_LINK), the USB link's kind (VELK_USB_ASYNC), and the
// start of the tokens of `ls /` on a fresh player that it sends. The kind of link changes
// nothing the library sends, so the meter counts the same over either.
struct LinkMode {
    const char* fast_link;
    const char* usb_async;
    const char* listing_tokens;
};

class UsbCliModes : public UsbCli, public ::testing::WithParamInterface<LinkMode> {
  protected:
    VelkRun Run(const std::string& arguments) {
        return Velk(arguments, GetParam().fast_link, GetParam().usb_async);
    }
};

constexpr const char* kPagedListing = "\"tokens\":{\"write_setup\":0,\"read\":33,\"read_id\":3,";
constexpr const char* kWholeBlockListing =
    "\"tokens\":{\"write_setup\":0,\"read\":3,\"read_id\":2,";

INSTANTIATE_TEST_SUITE_P(BothModes, UsbCliModes,
                         ::testing::Values(LinkMode{"0", "0", kPagedListing},
                                           LinkMode{"0", "1", kPagedListing},
                                           LinkMode{"1", "0", kWholeBlockListing},
                                           LinkMode{"1", "1", kWholeBlockListing}),
                         [](const ::testing::TestParamInfo<LinkMode>& param) {
                             return std::string(param.param.fast_link[0] == '1' ? "WholeBlocks"
                                                                                : "Paged") +
                                    (param.param.usb_async[0] == '1' ? "Queued" : "Plain");
                         });

TEST_P(UsbCliModes, TheMeterCountsWhatTheLinkSeesAndKnowsNoNandWork) {
    const std::string usb = "--usb 1d6b:0a0f ";
    ASSERT_EQ(Run(usb + "format -y").exit_code, 0);
    const VelkRun over_usb = Run(usb + "--meter ls /");
    ASSERT_EQ(over_usb.exit_code, 0) << over_usb.out;
    EXPECT_NE(over_usb.out.find(GetParam().listing_tokens), std::string::npos) << over_usb.out;
    for (const char* unknown :
         {"page_programs", "page_reads", "erases", "erase_max_block", "estimate_fs_s",
          "estimate_hs_s", "estimate_sync_fs_s", "estimate_sync_hs_s"}) {
        EXPECT_NE(over_usb.out.find("\"" + std::string(unknown) + "\":null"), std::string::npos)
            << unknown << " in " << over_usb.out;
    }

    UnplugAndRelease();
    const VelkRun on_image = Run("--image player.img --meter ls /");
    ASSERT_EQ(on_image.exit_code, 0) << on_image.out;
    EXPECT_EQ(LinkPart(over_usb.out), LinkPart(on_image.out));
    EXPECT_NE(on_image.out.find("\"page_reads\":33,"), std::string::npos) << on_image.out;
}

// The same files on the player and back on the host whichever way the link groups them.
TEST_P(UsbCliModes, FormatPutGetRemoveThenInfoAsOnTheImage) {
    const std::string usb = "--usb 1d6b:0a0f ";
    VelkRun run = Run(usb + "format -y");
    ASSERT_EQ(run.exit_code, 0) << run.out;

    std::vector<char> song(50'000);
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 7 + i / 251);
    {
        std::ofstream out(folder / "song.mp3", std::ios::binary);
        out.write(song.data(), static_cast<std::streamsize>(song.size()));
    }
    run = Run(usb + "put song.mp3 /");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    run = Run(usb + "get /song.mp3 back");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(ReadHostFile(folder / "back" / "song.mp3"), song);
    run = Run(usb + "rm /song.mp3");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    run = Run(usb + "ls /");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find("song.mp3"), std::string::npos) << run.out;

    ASSERT_EQ(Run(usb + "put song.mp3 /").exit_code, 0);
    const VelkRun over_usb = Run(usb + "info");
    ASSERT_EQ(over_usb.exit_code, 0) << over_usb.out;
    EXPECT_EQ(over_usb.out.rfind("USB player 1d6b:0a0f: ", 0), 0u) << over_usb.out;

    UnplugAndRelease();
    const VelkRun from_image = Run("--image player.img info");
    ASSERT_EQ(from_image.exit_code, 0) << from_image.out;
    EXPECT_EQ(WithoutDeviceName(over_usb.out), WithoutDeviceName(from_image.out));
}

// The queued link sends what the plain one sends: a put and a get from a fresh format
// meter alike over either, in either grouping.
TEST_F(UsbCli, PutAndGetMeterAlikeOverAQueuedAndAPlainLink) {
    std::vector<char> song(70'000);
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 13 + i / 509);
    {
        std::ofstream out(folder / "song.mp3", std::ios::binary);
        out.write(song.data(), static_cast<std::streamsize>(song.size()));
    }
    const std::string usb = "--usb 1d6b:0a0f ";
    for (const char* fast_link : {"0", "1"}) {
        SCOPED_TRACE(std::string("VELK_FAST_LINK=") + fast_link);
        std::vector<std::string> lines;
        for (const char* usb_async : {"0", "1"}) {
            ASSERT_EQ(Velk(usb + "format -y", fast_link, usb_async).exit_code, 0);
            const VelkRun put = Velk(usb + "--meter put song.mp3 /", fast_link, usb_async);
            ASSERT_EQ(put.exit_code, 0) << put.out;
            fs::remove(folder / "back" / "song.mp3");
            const VelkRun get = Velk(usb + "--meter get /song.mp3 back", fast_link, usb_async);
            ASSERT_EQ(get.exit_code, 0) << get.out;
            EXPECT_EQ(ReadHostFile(folder / "back" / "song.mp3"), song);
            lines.push_back(LinkPart(put.out));
            lines.push_back(LinkPart(get.out));
        }
        EXPECT_EQ(lines[0], lines[2]) << "put";
        EXPECT_EQ(lines[1], lines[3]) << "get";
        EXPECT_NE(lines[0].find("\"transfers\":"), std::string::npos) << lines[0];
    }
}

TEST_F(UsbCli, ListAndErrors) {
    VelkRun run = Velk("usb list");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out, "1d6b:0a0f  /dev/bus/usb/003/007  alt 0  ok\n");

    run = Velk("--usb 1234:5678 info");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out,
              "velk: error: no USB device with ids 1234:5678 is plugged in (see `velk usb "
              "list`)\n");

    run = Velk("--usb 1d6b info");
    EXPECT_EQ(run.exit_code, 64) << run.out;

    run = Velk("usb udev-rule 1D6B:a0f");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("SUBSYSTEM==\"usb\", ATTR{idVendor}==\"1d6b\", "
                           "ATTR{idProduct}==\"0a0f\", TAG+=\"uaccess\"\n"),
              std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace velk::test
