// The whole library over USB: a simulated player behind an emulated USB device,
// reached through libusb and the C interface, in each grouping of the library's
// transfers (paged, whole blocks) over each kind of link (queued, plain). Format, write a
// file, read it back, delete it; the same bytes on the player and on the host in every
// mode; and pull the plug, or go silent, in the middle of a write or a read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "media/media_state.h"
#include "platform/platform.h"
#include "sim/player.h"
#include "usb/mock_player_function.h"
#include "usb/mock_usb_device.h"
#include "velk/velk.h"
#include "wire/pipes.h"
#include "wire/token.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

constexpr int kVendor = 0x1d6b;
constexpr int kProduct = 0x0a0f;
constexpr std::int64_t kPinnedClock = 1'700'000'000;  // the same timestamps in every mode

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
// blocks; the link queued or plain (VELK_USB_ASYNC); and the URBs it takes to cut a
// 200 000-byte write about ten blocks in.
struct Grouping {
    bool fast;
    bool queued;
    int urbs_to_cut_a_write;
};

void PrintTo(const Grouping& g, std::ostream* os) {
    *os << (g.fast ? "whole blocks" : "paged") << (g.queued ? ", queued" : ", plain");
}

// Attaches the player with these ids over a link of that kind, and opens it.
void OpenOver(bool queued, int product_id) {
    setenv("VELK_USB_ASYNC", queued ? "1" : "0", 1);
    ASSERT_EQ(velk_link_usb(kVendor, product_id), 1) << velk_last_link_error();
    ASSERT_EQ(hOpenDevice(), 1);
}

// The player, which can be told to refuse (stall) one write setup, as a player that
// cannot take a command; everything else goes to the player as it is.
class RefusingFunction : public PlayerFunction {
  public:
    using PlayerFunction::PlayerFunction;
    int write_setups = 0;         // seen so far
    int refuse_write_setup = -1;  // the one of that number, counted from 0

    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        if (pipe == kPipeCommand && !data.empty() &&
            data[0] == static_cast<std::uint8_t>(Opcode::WriteSetup) &&
            write_setups++ == refuse_write_setup) {
            count = 0;
            return false;
        }
        return PlayerFunction::BulkWrite(pipe, data, count);
    }
};

class UsbEndToEndBase : public ::testing::Test {
  protected:
    void Start(const Grouping& mode) {
        if (!InMockEnvironment()) GTEST_SKIP() << "needs umockdev-wrapper";
        ResetMediaState();
        velk_set_fast_link(mode.fast ? 1 : 0);
        platform::PinClock(kPinnedClock);
        // One 4 MB chip: the smallest geometry keeps the bus traffic short.
        sim::PlayerConfig config;
        config.chips = {{0xEC, 0xE3}};
        player = sim::Player::InMemory(config);
        ASSERT_NE(player, nullptr);
        function = std::make_unique<RefusingFunction>(*player);
        device = &bus.Plug(*function);
        folder = fs::temp_directory_path() / ("velk-usb-" + std::to_string(getpid()));
        fs::create_directories(folder / "back");
        previous_folder = fs::current_path();
        fs::current_path(folder / "back");
        OpenOver(mode.queued, kProduct);
    }
    void TearDown() override {
        if (!InMockEnvironment()) return;
        hCloseDevice();
        platform::AttachLink({});
        velk_set_fast_link(0);
        platform::PinClock(0);
        unsetenv("VELK_USB_ASYNC");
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
    std::unique_ptr<RefusingFunction> function;
    MockUsbDevice* device = nullptr;
    fs::path folder;
    fs::path previous_folder;
};

class UsbEndToEnd : public UsbEndToEndBase, public ::testing::WithParamInterface<Grouping> {
  protected:
    void SetUp() override { Start(GetParam()); }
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
    // blocks some 16 (20 when the link reads a block in pieces) and 2. Either way the cut
    // falls about ten blocks into the data stream, well before the commit.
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
    OpenOver(GetParam().queued, kProduct);
    ASSERT_EQ(Read_Flash_Info(), 1);
    EXPECT_EQ(GetFDTNum_Flash(), 0);
    EXPECT_EQ(check_Flash_fat_space(), free_after_format);
}

// Queued, the refused setup is reported by the data transfer after it; plain, by the
// setup itself. Either way the write stops there, says so, and commits nothing.
TEST_P(UsbEndToEnd, RefusedWriteSetupInTheMiddleOfAWriteFailsItAndCommitsNothing) {
    Format();
    const int free_after_format = check_Flash_fat_space();
    const std::vector<char> song = RandomBytes(70'000, 6);
    WriteHostFile(folder / "song.mp3", song);
    {
        const auto lock = device->Lock();
        function->refuse_write_setup = function->write_setups + 4;
    }
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, (folder / "song.mp3").c_str()), VELK_TRANSFER_FAILED);
    EXPECT_EQ(std::string(velk_last_link_error()), "the player refused a transfer on pipe 3");
    EXPECT_EQ(player->Stats().program_twice, 0u);

    // The link lives: the player, read afresh, shows the state from before the write.
    ResetMediaState();
    ASSERT_EQ(Read_Flash_Info(), 1) << velk_last_link_error();
    EXPECT_EQ(GetFDTNum_Flash(), 0);
    EXPECT_EQ(check_Flash_fat_space(), free_after_format);
}

const Grouping kModes[] = {
    {false, false, 400}, {false, true, 400}, {true, false, 36}, {true, true, 40}};

std::string ModeName(const Grouping& g) {
    return std::string(g.fast ? "WholeBlocks" : "Paged") + (g.queued ? "Queued" : "Plain");
}

INSTANTIATE_TEST_SUITE_P(EveryMode, UsbEndToEnd, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Grouping>& param) {
                             return ModeName(param.param);
                         });

enum class ReadFault { Unplug, Silence };

struct ReadFaultCase {
    const char* name;
    ReadFault fault;
    const char* error;
    double least_seconds;
    double most_seconds;
};

void PrintTo(const ReadFaultCase& c, std::ostream* os) {
    *os << c.name;
}

const ReadFaultCase kReadFaults[] = {
    {"Unplugged", ReadFault::Unplug, "the player at /dev/bus/usb/003/007 was unplugged", 0, 1},
    {"Silent", ReadFault::Silence,
     "the player at /dev/bus/usb/003/007 did not answer on pipe 0 within 5 s; unplug it and "
     "plug it in again",
     4.5, 9},
};

using ReadFaultParam = std::tuple<Grouping, ReadFaultCase>;

class UsbEndToEndReadFault : public UsbEndToEndBase,
                             public ::testing::WithParamInterface<ReadFaultParam> {
  protected:
    void SetUp() override { Start(std::get<0>(GetParam())); }

    void Reopen() {
        ASSERT_EQ(hCloseDevice(), 1);
        ASSERT_EQ(hOpenDevice(), 1);
    }
};

// The fault strikes the last transfer of a read of the file: the second piece of the last
// block's queued read, the one transfer of it on the plain link, or its last page. The
// read fails, and the host file holds the whole blocks before it and nothing of that one.
TEST_P(UsbEndToEndReadFault, CutInTheLastBlockFailsAndKeepsOnlyWholeBlocks) {
    const ReadFaultCase& c = std::get<1>(GetParam());
    Format();
    const std::vector<char> song = RandomBytes(70'000, 3);  // 8 whole blocks of 8 KiB and a part
    WriteHostFile(folder / "song.mp3", song);
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, (folder / "song.mp3").c_str()), 0)
        << velk_last_link_error();

    // Opened anew before each read, so both make the same transfers.
    Reopen();
    const int before = device->Counters().bulk_urbs;
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "song.mp3"), 0);
    const int read_urbs = device->Counters().bulk_urbs - before;
    ASSERT_EQ(ReadHostFile(folder / "back" / "song.mp3"), song);

    Reopen();
    if (c.fault == ReadFault::Unplug) {
        device->UnplugAfterUrbs(read_urbs - 1);
    } else {
        device->StopAnsweringAfterUrbs(read_urbs - 1);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Read_A_File_From_Flash(nullptr, "song.mp3"), VELK_TRANSFER_FAILED);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(std::string(velk_last_link_error()), c.error);
    EXPECT_GE(seconds, c.least_seconds);
    EXPECT_LT(seconds, c.most_seconds);
    const std::vector<char> kept = ReadHostFile(folder / "back" / "song.mp3");
    EXPECT_EQ(kept, std::vector<char>(song.begin(), song.begin() + 8 * 8192));
}

INSTANTIATE_TEST_SUITE_P(EveryMode, UsbEndToEndReadFault,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kReadFaults)),
                         [](const ::testing::TestParamInfo<ReadFaultParam>& param) {
                             return ModeName(std::get<0>(param.param)) +
                                    std::get<1>(param.param).name;
                         });

// One player per mode on one bus, each told the same story: the flash of all four ends
// the same page for page, and every file comes back to the host as it went.
TEST(UsbEveryMode, TheSameBytesOnThePlayerAndOnTheHost) {
    if (!InMockEnvironment()) GTEST_SKIP() << "needs umockdev-wrapper";
    const fs::path folder =
        fs::temp_directory_path() / ("velk-usb-all-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path previous_folder = fs::current_path();
    const std::vector<char> song = RandomBytes(70'000, 4);
    const std::vector<char> note = RandomBytes(1'000, 5);
    WriteHostFile(folder / "song.mp3", song);
    WriteHostFile(folder / "note.txt", note);

    MockUsbBus bus;
    std::vector<std::unique_ptr<sim::Player>> players;
    std::vector<std::unique_ptr<PlayerFunction>> functions;
    for (std::size_t i = 0; i < std::size(kModes); ++i) {
        const Grouping& mode = kModes[i];
        SCOPED_TRACE(ModeName(mode));
        sim::PlayerConfig config;
        config.chips = {{0xEC, 0xE3}};
        players.push_back(sim::Player::InMemory(config));
        functions.push_back(std::make_unique<PlayerFunction>(*players.back()));
        MockUsbOptions options;
        options.product_id = static_cast<std::uint16_t>(kProduct + i);
        options.bus = static_cast<unsigned>(3 + i);  // a bus each: one device per sysfs root
        bus.Plug(*functions.back(), options);

        const fs::path back = folder / ("back" + std::to_string(i));
        fs::create_directories(back);
        fs::current_path(back);
        ResetMediaState();
        velk_set_fast_link(mode.fast ? 1 : 0);
        platform::PinClock(kPinnedClock);
        OpenOver(mode.queued, options.product_id);
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        ASSERT_EQ(Read_Flash_Info(), 1);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, (folder / "note.txt").c_str()), 0);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, (folder / "song.mp3").c_str()), 0);
        EXPECT_EQ(del_file_Flash("note.txt"), 1);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, (folder / "note.txt").c_str()), 0);
        ASSERT_EQ(Read_A_File_From_Flash(nullptr, "song.mp3"), 0);
        ASSERT_EQ(Read_A_File_From_Flash(nullptr, "note.txt"), 0);
        EXPECT_EQ(ReadHostFile(back / "song.mp3"), song);
        EXPECT_EQ(ReadHostFile(back / "note.txt"), note);
        EXPECT_EQ(hCloseDevice(), 1);
        platform::AttachLink({});
        fs::current_path(previous_folder);
    }
    velk_set_fast_link(0);
    platform::PinClock(0);
    unsetenv("VELK_USB_ASYNC");
    ResetMediaState();

    const sim::Nand& first = players[0]->nand();
    const int pages = first.geometry(0).pages();
    int programmed = 0;
    for (int page = 0; page < pages; ++page) programmed += first.IsProgrammed(0, page) ? 1 : 0;
    EXPECT_GT(programmed, 70'000 / kPageBytes) << "the files and the tables are on the player";
    for (std::size_t i = 1; i < players.size(); ++i) {
        SCOPED_TRACE(ModeName(kModes[i]));
        const sim::Nand& other = players[i]->nand();
        EXPECT_EQ(other.violations(), 0u);
        int differing = 0;
        std::array<std::uint8_t, kPageBytes> a{};
        std::array<std::uint8_t, kPageBytes> b{};
        for (int page = 0; page < pages; ++page) {
            const bool read_a = first.ReadPage(0, page, a);
            const bool read_b = other.ReadPage(0, page, b);
            if (read_a != read_b || a != b ||
                first.IsProgrammed(0, page) != other.IsProgrammed(0, page)) {
                ++differing;
            }
        }
        EXPECT_EQ(differing, 0) << "pages that differ from the paged, plain player's";
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace velk::test
