// The USB link's queued transfers through libusb and the emulated usbfs, with the raw
// flash commands on a simulated player of 16 KiB blocks: what goes out ahead of its
// completion, what waits, and how a fault in the middle of a queued read comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "media/media_state.h"
#include "platform/platform.h"
#include "sim/player.h"
#include "usb/mock_player_function.h"
#include "usb/mock_usb_device.h"
#include "velk/velk.h"

namespace velk::test {
namespace {

constexpr int kVendor = 0x1d6b;
constexpr int kProduct = 0x0a0f;
constexpr int kBlockBytes = 32 * 512;  // the 16 MB chip's block: four pieces of a read
constexpr int kChipPages = 1024 * 32;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<unsigned char> Pattern(std::size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * seed + i / 509);
    return bytes;
}

// A one-chip player of 16 KiB blocks behind the emulated device, its link attached and
// open, queued or plain as asked.
class UsbQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!InMockEnvironment()) GTEST_SKIP() << "needs umockdev-wrapper";
        ResetMediaState();
        sim::PlayerConfig config;
        config.chips = {{0xEC, 0x73}};
        player = sim::Player::InMemory(config);
        ASSERT_NE(player, nullptr);
        function = std::make_unique<PlayerFunction>(*player);
        // Reads the player has nothing for wait, as on a real device: a piece left in
        // flight after the read has ended would wait out its timeout.
        MockUsbOptions options;
        options.idle_reads_wait = true;
        device = &bus.Plug(*function, options);
    }
    void TearDown() override {
        if (!InMockEnvironment()) return;
        hCloseDevice();
        platform::AttachLink({});
        ResetMediaState();
        unsetenv("VELK_USB_ASYNC");
    }

    void Open(bool queued) {
        setenv("VELK_USB_ASYNC", queued ? "1" : "0", 1);
        ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
        ASSERT_EQ(hOpenDevice(), 1);
        ASSERT_EQ(Read_Flash_Card_Id(), 1);
    }

    // Block 0 written with its pattern, as the raw command sends it: a setup, 32 pages.
    std::vector<unsigned char> WriteBlockZero() {
        std::vector<unsigned char> data = Pattern(kBlockBytes, 7);
        EXPECT_EQ(FlashBlockWrite(0, data.data()), 32);
        return data;
    }

    MockUsbBus bus;
    std::unique_ptr<sim::Player> player;
    std::unique_ptr<PlayerFunction> function;
    MockUsbDevice* device = nullptr;
};

// How many URBs each step had in flight at once: a read id with its reply; three erases
// and the pause after them; a setup with its first page; a read token with the four
// pieces of a whole block.
struct ShapeCase {
    bool queued;
    int read_id_in_flight;
    int erase_in_flight;
    int write_in_flight;
    int read_in_flight;
    int read_urbs;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << (c.queued ? "queued" : "plain");
}

class UsbQueueShapes : public UsbQueue, public ::testing::WithParamInterface<ShapeCase> {
  protected:
    int MostInFlightOf(const std::function<void()>& step) {
        device->RestartMostInFlight();
        step();
        return device->Counters().most_in_flight;
    }
};

TEST_P(UsbQueueShapes, ATokenGoesWithItsDataAndTheSameBytesComeBack) {
    const ShapeCase& c = GetParam();
    setenv("VELK_USB_ASYNC", c.queued ? "1" : "0", 1);
    ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
    ASSERT_EQ(hOpenDevice(), 1);
    EXPECT_EQ(MostInFlightOf([] { EXPECT_EQ(Read_Flash_Card_Id(), 1); }), c.read_id_in_flight);
    EXPECT_EQ(MostInFlightOf([] {
                  for (int block = 0; block < 3; ++block) EXPECT_EQ(FlashErase(block), 1);
                  platform::Sleep1ms();
              }),
              c.erase_in_flight)
        << "queued, an erase goes behind the one before it";
    for (int block = 0; block < 3; ++block) EXPECT_EQ(player->nand().EraseCount(0, block), 1u);
    std::vector<unsigned char> data;
    EXPECT_EQ(MostInFlightOf([&] { data = WriteBlockZero(); }), c.write_in_flight)
        << "the pages after the first each wait for their count";

    std::vector<unsigned char> back(kBlockBytes);
    const int urbs_before = device->Counters().bulk_urbs;
    EXPECT_EQ(
        MostInFlightOf([&] { EXPECT_EQ(FlashRead(0, 0, back.data(), kBlockBytes), kBlockBytes); }),
        c.read_in_flight);
    EXPECT_EQ(back, data);
    EXPECT_EQ(device->Counters().bulk_urbs - urbs_before, c.read_urbs);
    EXPECT_EQ(player->protocol_errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, UsbQueueShapes,
                         ::testing::Values(ShapeCase{true, 2, 3, 2, 5, 5},
                                           ShapeCase{false, 1, 1, 1, 1, 2}),
                         [](const ::testing::TestParamInfo<ShapeCase>& param) {
                             return std::string(param.param.queued ? "Queued" : "Plain");
                         });

enum class Fault { TokenRefused, ReplyCutShort, UnplugAfterTwoPieces, SilentAfterOnePiece };

// A whole-block read with a fault in it: what FlashRead gives, the link's error, how long
// it took, and whether the link still works after it.
struct FaultCase {
    const char* name;
    bool queued;
    Fault fault;
    int result;
    const char* error;  // "" when the read is no failure of the link
    double least_seconds;
    double most_seconds;
    int discarded;  // URBs left waiting that the link cancelled
    bool link_lives;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbQueueFaults : public UsbQueue, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UsbQueueFaults, FailsCleanlyAndCountsOnlyWhatArrivedInOrder) {
    const FaultCase& c = GetParam();
    Open(c.queued);
    const std::vector<unsigned char> data = WriteBlockZero();
    int page = 0;
    switch (c.fault) {
        case Fault::TokenRefused: {
            const auto lock = device->Lock();
            player->FailTransfer(player->transfers());
            break;
        }
        case Fault::ReplyCutShort:
            page = kChipPages - 3;
            break;
        case Fault::UnplugAfterTwoPieces:
            device->UnplugAfterUrbs(3);
            break;
        case Fault::SilentAfterOnePiece:
            device->StopAnsweringAfterUrbs(2);
            break;
    }
    std::vector<unsigned char> back(kBlockBytes);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FlashRead(0, page, back.data(), kBlockBytes), c.result);
    const double seconds = SecondsSince(start);
    EXPECT_EQ(std::string(velk_last_link_error()), c.error);
    EXPECT_GE(seconds, c.least_seconds);
    EXPECT_LT(seconds, c.most_seconds);
    EXPECT_EQ(device->Counters().discarded_urbs, c.discarded) << "nothing is left in flight";
    if (c.result > 0 && page == 0) {
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + c.result, data.begin()))
            << "what is counted arrived in order";
    }

    std::fill(back.begin(), back.end(), 0);
    const int again = FlashRead(0, 0, back.data(), kBlockBytes);
    if (c.link_lives) {
        EXPECT_EQ(again, kBlockBytes) << velk_last_link_error();
        EXPECT_EQ(back, data);
    } else {
        EXPECT_EQ(again, -1) << "a dead link fails the next token at once";
    }
}

constexpr const char* kUnplugged = "the player at /dev/bus/usb/003/007 was unplugged";
constexpr const char* kSilent =
    "the player at /dev/bus/usb/003/007 did not answer on pipe 0 within 5 s; unplug it and plug "
    "it in again";
constexpr const char* kRefused = "the player refused a transfer on pipe 3";

INSTANTIATE_TEST_SUITE_P(
    Reads, UsbQueueFaults,
    ::testing::Values(
        // Queued, the token's refusal comes back with its read; plain, with the token.
        FaultCase{"TokenRefusedQueued", true, Fault::TokenRefused, 0, kRefused, 0, 1, 4, true},
        FaultCase{"TokenRefusedPlain", false, Fault::TokenRefused, -1, kRefused, 0, 1, 0, true},
        // Three pages before the chip's end: the first piece ends short and the read with
        // it, at once, as one transfer would; the pieces after it are cancelled.
        FaultCase{"ReplyCutShortQueued", true, Fault::ReplyCutShort, 1536, "", 0, 1, 3, true},
        FaultCase{"ReplyCutShortPlain", false, Fault::ReplyCutShort, 1536, "", 0, 1, 0, true},
        FaultCase{"UnplugAfterTwoPieces", true, Fault::UnplugAfterTwoPieces, 2 * 4096, kUnplugged,
                  0, 1, 0, false},
        // The pieces wait out one timeout together, not one each: the first to time out
        // has the others cancelled.
        FaultCase{"SilentAfterOnePiece", true, Fault::SilentAfterOnePiece, 4096, kSilent, 4.5, 9, 3,
                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A queued token's failure that no transfer could report yet (a pause came first) fails
// the next transfer, which is not sent; the one after goes through.
TEST_F(UsbQueue, ATokenFailureOwedAcrossAPauseFailsTheNextTransferOnly) {
    const std::vector<std::pair<const char*, std::function<int()>>> tokens = {
        {"a write setup", [] { return FillCommandToken(0, kBlockBytes); }},
        {"an erase", [] { return FlashErase(5); }},
    };
    Open(true);
    for (const auto& [what, send] : tokens) {
        SCOPED_TRACE(what);
        {
            const auto lock = device->Lock();
            player->FailTransfer(player->transfers());
        }
        EXPECT_EQ(send(), 1) << "queued: its completion is not awaited";
        const int urbs = device->Counters().bulk_urbs;
        platform::Sleep1ms();
        std::array<unsigned char, 512> reply{};
        EXPECT_EQ(ReadFlashID(reply.data()), -1);
        EXPECT_EQ(std::string(velk_last_link_error()), kRefused);
        EXPECT_EQ(device->Counters().bulk_urbs, urbs) << "the read id was not sent";
        EXPECT_EQ(ReadFlashID(reply.data()), 512);
        EXPECT_EQ(reply[0], 1);
    }
}

// A long run of erases: the link keeps a bounded number in flight, each erase reaches
// the player once and in order, and whatever comes after waits for none of them.
TEST_F(UsbQueue, ARunOfErasesStaysWithinItsWindow) {
    for (const bool queued : {true, false}) {
        SCOPED_TRACE(queued ? "queued" : "plain");
        Open(queued);
        device->RestartMostInFlight();
        constexpr int kErases = 100;
        for (int block = 1; block <= kErases; ++block) ASSERT_EQ(FlashErase(block), 1);
        std::vector<unsigned char> back(kBlockBytes);
        EXPECT_EQ(FlashRead(0, 0, back.data(), kBlockBytes), kBlockBytes) << "behind the erases";
        EXPECT_EQ(back, std::vector<unsigned char>(kBlockBytes, 0xFF));
        const int most = device->Counters().most_in_flight;
        if (queued) {
            EXPECT_GE(most, 32);
            EXPECT_LE(most, 32 + 5) << "the window, then a read token and its pieces";
        } else {
            EXPECT_EQ(most, 1);
        }
        for (int block = 1; block <= kErases; ++block)
            EXPECT_EQ(player->nand().EraseCount(0, block), queued ? 1u : 2u);
        EXPECT_EQ(player->protocol_errors(), 0u);
        hCloseDevice();
    }
}

// An erase refused in the middle of a queued run: the call that finds it fails, is not
// sent, and says why; the link goes on working.
TEST_F(UsbQueue, ARefusedEraseInARunFailsTheCallThatFindsIt) {
    Open(true);
    {
        const auto lock = device->Lock();
        player->FailTransfer(player->transfers() + 2);
    }
    for (int block = 1; block <= 3; ++block) EXPECT_EQ(FlashErase(block), 1);
    const int urbs = device->Counters().bulk_urbs;
    std::vector<unsigned char> back(kBlockBytes);
    EXPECT_EQ(FlashRead(0, 0, back.data(), kBlockBytes), 0) << "the read reports the erase";
    EXPECT_EQ(std::string(velk_last_link_error()), kRefused);
    EXPECT_EQ(device->Counters().bulk_urbs, urbs + 5) << "sent behind the erases";
    EXPECT_EQ(player->nand().EraseCount(0, 3), 0u);
    EXPECT_EQ(FlashErase(3), 1);
    EXPECT_EQ(FlashRead(0, 0, back.data(), kBlockBytes), kBlockBytes);
    EXPECT_EQ(player->nand().EraseCount(0, 3), 1u);
}

// Unplugged in a run of erases: the next erase fails at once, and so does all after it.
TEST_F(UsbQueue, UnpluggedInARunOfErasesFailsAtOnce) {
    Open(true);
    device->UnplugAfterUrbs(4);
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (sent < 10 && FlashErase(sent + 1) == 1) ++sent;
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(std::string(velk_last_link_error()), kUnplugged);
    EXPECT_EQ(FlashErase(20), 0);
    std::array<unsigned char, 512> reply{};
    EXPECT_EQ(ReadFlashID(reply.data()), -1);
    EXPECT_LT(SecondsSince(start), 1.0);
}

}  // namespace
}  // namespace velk::test
