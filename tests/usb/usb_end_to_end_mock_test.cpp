// The whole library over USB: a simulated player behind an emulated USB device,
// reached through libusb and the C interface. Format, write a file, read it back,
// delete it; and pull the plug in the middle of a write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/media_state.h"
#include "platform/platform.h"
#include "sim/player.h"
#include "usb/mock_player_function.h"
#include "usb/mock_usb_device.h"
#include "velk/velk.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

constexpr int kVendor = 0x1d6b;
constexpr int kProduct = 0x0a0f;

std::vector<char> RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<char> bytes(size);
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    return bytes;
}

void WriteHostFile(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<char> ReadHostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The library's link grouping for a run: paged (the documented transfers) or whole
// blocks, and the URBs it takes to cut a 200 000-byte write about ten blocks in.
struct Grouping {
    bool fast;
    int urbs_to_cut_a_write;
};

class UsbEndToEnd : public ::testing::TestWithParam<Grouping> {
  protected:
    void SetUp() override {
        if (!InMockEnvironment()) GTEST_SKIP() << "needs umockdev-wrapper";
        ResetMediaState();
        velk_set_fast_link(GetParam().fast ? 1 : 0);
        // One 4 MB chip: the smallest geometry keeps the bus traffic short.
        sim::PlayerConfig config;
        config.chips = {{0xEC, 0xE3}};
        player = sim::Player::InMemory(config);
        ASSERT_NE(player, nullptr);
        function = std::make_unique<PlayerFunction>(*player);
        device = &bus.Plug(*function);
        folder = fs::temp_directory_path() / ("velk-usb-" + std::to_string(getpid()));
        fs::create_directories(folder / "back");
        previous_folder = fs::current_path();
        fs::current_path(folder / "back");
        ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
        ASSERT_EQ(hOpenDevice(), 1);
    }
    void TearDown() override {
        if (!InMockEnvironment()) return;
        hCloseDevice();
        platform::AttachLink({});
        velk_set_fast_link(0);
        ResetMediaState();
        fs::current_path(previous_folder);
        fs::remove_all(folder);
    }

    void Format() {
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        ASSERT_EQ(Read_Flash_Info(), 1);
    }

    MockUsbBus bus;
    std::unique_ptr<sim::Player> player;
    std::unique_ptr<PlayerFunction> function;
    MockUsbDevice* device = nullptr;
    fs::path folder;
    fs::path previous_folder;
};

TEST_P(UsbEndToEnd, FormatWriteReadDelete) {
    Format();
    const int free_after_format = check_Flash_fat_space();
    ASSERT_GT(free_after_format, 0);

    const std::vector<char> song = RandomBytes(70'000, 1);  // several blocks and a part
    WriteHostFile(folder / "song.mp3", song);
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, (folder / "song.mp3").c_str()), 0)
        << velk_last_link_error();
    EXPECT_EQ(GetFDTNum_Flash(), 1);
    EXPECT_LT(check_Flash_fat_space(), free_after_format);

    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "song.mp3"), 0);
    EXPECT_EQ(ReadHostFile(folder / "back" / "song.mp3"), song);

    EXPECT_EQ(del_file_Flash("song.mp3"), 1);
    EXPECT_EQ(GetFDTNum_Flash(), 0);
    EXPECT_EQ(check_Flash_fat_space(), free_after_format);
    EXPECT_EQ(player->Stats().program_twice, 0u) << "every block was erased before reuse";
    EXPECT_GT(device->Counters().bulk_urbs, GetParam().fast ? 500 : 1500)
        << "it all went over the bus";
}

TEST_P(UsbEndToEnd, UnplugInTheMiddleOfAWriteReturnsWithinTheTimeout) {
    Format();
    const int free_after_format = check_Flash_fat_space();
    const std::vector<char> song = RandomBytes(200'000, 2);
    WriteHostFile(folder / "song.mp3", song);

    // Paged, loading the tables takes some 250 URBs and a block write 17 more; in whole
    // blocks some 16 and 2. Either way the cut falls about ten blocks into the data
    // stream, well before the commit.
    device->UnplugAfterUrbs(GetParam().urbs_to_cut_a_write);
    const auto start = std::chrono::steady_clock::now();
    const int result = Write_A_File_To_Flash(nullptr, (folder / "song.mp3").c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0) << "an unplugged device fails at once, it does not time out";
    EXPECT_GT(device->Counters().refused_urbs, 0);
    EXPECT_EQ(std::string(velk_last_link_error()),
              "the player at /dev/bus/usb/003/007 was unplugged");
    // The write itself cannot tell (flash transfers report no failure above the
    // primitives); what matters is that nothing it meant to commit reached the player.
    RecordProperty("write_result_after_unplug", result);
    EXPECT_EQ(hCloseDevice(), 1);
    device->Unplug();

    // Plugged in again (a new address, as after a real replug), the player shows the
    // state from before the write.
    MockUsbOptions replugged;
    replugged.address = 8;
    bus.Plug(*function, replugged);
    ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
    ASSERT_EQ(hOpenDevice(), 1);
    ASSERT_EQ(Read_Flash_Info(), 1);
    EXPECT_EQ(GetFDTNum_Flash(), 0);
    EXPECT_EQ(check_Flash_fat_space(), free_after_format);
}

INSTANTIATE_TEST_SUITE_P(BothGroupings, UsbEndToEnd,
                         ::testing::Values(Grouping{false, 400}, Grouping{true, 36}),
                         [](const ::testing::TestParamInfo<Grouping>& param) {
                             return std::string(param.param.fast ? "WholeBlocks" : "Paged");
                         });

}  // namespace
}  // namespace velk::test
