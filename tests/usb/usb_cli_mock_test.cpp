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
    VelkRun Velk(const std::string& arguments) {
#if defined(VELK_CLI_PATH)
        // A state folder of its own: the USB player's journal and format note live there,
        // and tests running side by side must not see each other's.
        const std::string command = "cd '" + folder.string() + "' && XDG_STATE_HOME='" +
                                    (folder / "state").string() + "' '" VELK_CLI_PATH "' -q " +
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

TEST_F(UsbCli, FormatPutGetRemoveThenInfoAsOnTheImage) {
    const std::string usb = "--usb 1d6b:0a0f ";
    VelkRun run = Velk(usb + "format -y");
    ASSERT_EQ(run.exit_code, 0) << run.out;

    std::vector<char> song(50'000);
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 7 + i / 251);
    {
        std::ofstream out(folder / "song.mp3", std::ios::binary);
        out.write(song.data(), static_cast<std::streamsize>(song.size()));
    }
    run = Velk(usb + "put song.mp3 /");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    run = Velk(usb + "get /song.mp3 back");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(ReadHostFile(folder / "back" / "song.mp3"), song);
    run = Velk(usb + "rm /song.mp3");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    run = Velk(usb + "ls /");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.out.find("song.mp3"), std::string::npos) << run.out;

    ASSERT_EQ(Velk(usb + "put song.mp3 /").exit_code, 0);
    const VelkRun over_usb = Velk(usb + "info");
    ASSERT_EQ(over_usb.exit_code, 0) << over_usb.out;
    EXPECT_EQ(over_usb.out.rfind("USB player 1d6b:0a0f: ", 0), 0u) << over_usb.out;

    UnplugAndRelease();
    const VelkRun from_image = Velk("--image player.img info");
    ASSERT_EQ(from_image.exit_code, 0) << from_image.out;
    EXPECT_EQ(WithoutDeviceName(over_usb.out), WithoutDeviceName(from_image.out));
}

// The meter line up to its NAND counts: what the link layer saw.
std::string LinkPart(const std::string& line) {
    return line.substr(0, line.find(",\"page_programs\":"));
}

TEST_F(UsbCli, TheMeterCountsWhatTheLinkSeesAndKnowsNoNandWork) {
    const std::string usb = "--usb 1d6b:0a0f ";
    ASSERT_EQ(Velk(usb + "format -y").exit_code, 0);
    const VelkRun over_usb = Velk(usb + "--meter ls /");
    ASSERT_EQ(over_usb.exit_code, 0) << over_usb.out;
    EXPECT_NE(over_usb.out.find("\"tokens\":{\"write_setup\":0,\"read\":33,\"read_id\":3,"),
              std::string::npos)
        << over_usb.out;
    for (const char* unknown : {"page_programs", "page_reads", "erases", "erase_max_block",
                                "estimate_fs_s", "estimate_hs_s"}) {
        EXPECT_NE(over_usb.out.find("\"" + std::string(unknown) + "\":null"), std::string::npos)
            << unknown << " in " << over_usb.out;
    }

    UnplugAndRelease();
    const VelkRun on_image = Velk("--image player.img --meter ls /");
    ASSERT_EQ(on_image.exit_code, 0) << on_image.out;
    EXPECT_EQ(LinkPart(over_usb.out), LinkPart(on_image.out));
    EXPECT_NE(on_image.out.find("\"page_reads\":33,"), std::string::npos) << on_image.out;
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
