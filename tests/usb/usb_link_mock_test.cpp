// The USB link through libusb and the kernel's usbfs interface, emulated by umockdev:
// attaching, choosing the pipes, the read-id round trip through the C interface,
// listing, and what happens when the device stops answering or is unplugged.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "media/media_state.h"
#include "platform/platform.h"
#include "usb/mock_usb_device.h"
#include "velk/velk.h"

namespace velk::test {
namespace {

// Drives the USB link from the public calls down to an emulated device, and checks each result
// against what the device's counters and its function saw. A transfer test plugs a device into the
// fixture's bus, attaches it by its ids with velk_link_usb, opens it with hOpenDevice or
// platform::OpenLink, and only then sends anything. ReadIdFunction is the far end: it keeps the
// command tokens and supplies the reply. The attached link and the media state outlive a test, so
// the fixture resets both.
constexpr int kVendor = 0x1d6b;
constexpr int kProduct = 0x0a0f;

// Answers the read-id command as a one-chip player would; records every token.
class ReadIdFunction : public platform::Link {
  public:
    // Filled from the device's side of the bus, so a test holds device.Lock() while it looks at
    // them.
    std::vector<std::vector<std::uint8_t>> tokens;
    // The most a read reports as sent; a test lowers it before plugging the device in to get a
    // short reply.
    std::size_t reply_bytes = 512;

    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        // Pipe 3 carries the commands. Writes on other pipes succeed too but leave no record.
        if (pipe == 3) tokens.emplace_back(data.begin(), data.end());
        count = static_cast<std::uint32_t>(data.size());
        return true;
    }
    bool BulkRead(int, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        std::fill(buffer.begin(), buffer.end(), 0);
        // The three bytes the tests look for at the start of a reply; the rest of the buffer stays
        // zero.
        const std::array<std::uint8_t, 3> reply{1, 0xEC, 0x73};
        std::copy_n(reply.begin(), std::min(reply.size(), buffer.size()), buffer.begin());
        // Only the count is shortened, not the content: with reply_bytes at 10 and a 512-byte
        // buffer the count is 10, and with 512 and a 64-byte buffer it is 64.
        count = static_cast<std::uint32_t>(std::min(reply_bytes, buffer.size()));
        return true;
    }
    void Sleep1ms() override {}
};

class UsbLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but GoogleTest still calls TearDown,
        // which must therefore work with nothing attached.
        if (!InMockEnvironment()) GTEST_SKIP() << "needs umockdev-wrapper";
        ResetMediaState();
    }
    void TearDown() override {
        // Detaches while bus and function still exist, since the fixture's members are destroyed
        // only after TearDown; the next test then starts with no link.
        platform::AttachLink({});
        ResetMediaState();
    }

    MockUsbBus bus;
    ReadIdFunction function;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The serial number the host shows names the player's undo journal: only what is safe in
// a file name is taken, and attaching an image forgets it.
TEST_F(UsbLinkTest, TheSerialNumberIsTheOneTheHostShows) {
    // An unsuitable serial number is dropped whole, not cleaned up: "S!1" gives an empty string,
    // not "S1".
    struct Case {
        const char* shown;
        const char* taken;
    };
    const Case cases[] = {{"SN-0042_a.b", "SN-0042_a.b"}, {"", ""}, {"..%2Fup", ""}, {"S!1", ""}};
    unsigned address = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        MockUsbOptions options;
        options.address = address++;
        options.serial = c.shown;
        ReadIdFunction player;
        MockUsbDevice& device = bus.Plug(player, options);
        ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
        std::array<char, 80> serial{};
        // The result is the length without the terminating zero: 11 for "SN-0042_a.b", and 0 when
        // nothing was taken.
        EXPECT_EQ(velk_usb_serial(serial.data(), static_cast<int>(serial.size())),
                  static_cast<int>(std::strlen(c.taken)));
        EXPECT_STREQ(serial.data(), c.taken);
        // Every round uses the same ids, so the old device has to go before the next attach looks
        // for them.
        device.Unplug();
    }
    EXPECT_EQ(velk_link_simulator("/nonexistent/player.img"), 0);
    EXPECT_EQ(velk_usb_serial(nullptr, 0), 0);
}

TEST_F(UsbLinkTest, ReadIdCrossesTheBusAndBack) {
    MockUsbDevice& device = bus.Plug(function);
    ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
    EXPECT_STREQ(velk_last_link_error(), "");
    ASSERT_EQ(hOpenDevice(), 1);

    std::array<std::uint8_t, 512> reply{};
    EXPECT_EQ(ReadFlashID(reply.data()), 512);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[1], 0xEC);
    EXPECT_EQ(reply[2], 0x73);
    {
        // The token list is shared with the emulated device. The braces end the lock before
        // hCloseDevice, whose release of the interface the device has to record.
        const auto lock = device.Lock();
        ASSERT_EQ(function.tokens.size(), 1u);
        ASSERT_EQ(function.tokens[0].size(), 64u);
        EXPECT_EQ(function.tokens[0][0], 2);  // read id
        EXPECT_EQ(function.tokens[0][1], 1);
    }
    EXPECT_EQ(hCloseDevice(), 1);
    const MockUsbCounters counters = device.Counters();
    // The exact number of claims is left open, because attaching may claim the interface as well
    // as opening; what must hold is that each claim is given back.
    EXPECT_GE(counters.claims, 1);
    EXPECT_EQ(counters.releases, counters.claims) << "closing the device releases the interface";
}

// ReadFlashID passes on the count the device reported, 10, and not the size of the buffer. The
// three id bytes lie within those ten, so Read_Flash_Card_Id still finds its one chip.
TEST_F(UsbLinkTest, ShortReplyCountIsWhatTheDeviceSent) {
    function.reply_bytes = 10;
    bus.Plug(function);
    ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
    ASSERT_EQ(hOpenDevice(), 1);
    std::array<std::uint8_t, 512> reply{};
    EXPECT_EQ(ReadFlashID(reply.data()), 10);
    EXPECT_EQ(Read_Flash_Card_Id(), 1) << "the reply's content still counts";
    hCloseDevice();
}

TEST_F(UsbLinkTest, ChoosesTheFirstAlternateSettingWithThePipes) {
    MockUsbOptions options;
    // Setting 0 has no endpoints, so it cannot serve. Setting 1 has bulk endpoints at positions 0,
    // 1 and 3; the one at position 2 is not bulk, which must not matter.
    options.alt_settings = {{}, {{0x81, 2}, {0x02, 2}, {0x83, 3}, {0x04, 2}}};
    MockUsbDevice& device = bus.Plug(function, options);
    ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
    ASSERT_EQ(hOpenDevice(), 1);
    std::array<std::uint8_t, 512> reply{};
    EXPECT_EQ(ReadFlashID(reply.data()), 512);
    // Read from the device, so it shows that the setting was really switched and not just chosen
    // on the host's side.
    EXPECT_EQ(device.Counters().alt_setting, 1);
    EXPECT_EQ(hCloseDevice(), 1);
}

TEST_F(UsbLinkTest, TwoOpenLinksShareOneClaim) {
    MockUsbDevice& device = bus.Plug(function);
    ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
    // Taken after attaching, so that claims made by the attach itself do not blur the count: the
    // two opens together must add exactly one.
    const int claims_after_attach = device.Counters().claims;
    const platform::Handle first = platform::OpenLink(platform::kLinkName);
    const platform::Handle second = platform::OpenLink(platform::kLinkName);
    ASSERT_NE(first, platform::kInvalidHandle);
    ASSERT_NE(second, platform::kInvalidHandle);
    EXPECT_EQ(device.Counters().claims, claims_after_attach + 1);

    const std::array<std::uint8_t, 64> token{2, 1};
    std::uint32_t count = 0;
    EXPECT_TRUE(platform::BulkWrite(second, 3, token, count));
    // The claim belongs to both handles. Closing the first must leave it in place for the second,
    // and only the last close brings releases level with claims.
    EXPECT_TRUE(platform::CloseLink(first));
    EXPECT_TRUE(platform::BulkWrite(second, 3, token, count)) << "the other link still works";
    EXPECT_TRUE(platform::CloseLink(second));
    EXPECT_EQ(device.Counters().releases, device.Counters().claims);
}

// In the default layout positions 0 and 2 are IN and 1 and 3 are OUT. A transfer against the
// direction fails with an error text, yet the link stays usable, unlike after a timeout or an
// unplug.
TEST_F(UsbLinkTest, TransfersOnlyOnPipesOfTheirDirection) {
    bus.Plug(function);
    ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
    const platform::Handle link = platform::OpenLink(platform::kLinkName);
    ASSERT_NE(link, platform::kInvalidHandle);
    std::array<std::uint8_t, 64> bytes{};
    std::uint32_t count = 0;
    EXPECT_FALSE(platform::BulkWrite(link, 0, bytes, count));
    EXPECT_STREQ(velk_last_link_error(), "pipe 0 of the player carries no bulk writes");
    EXPECT_FALSE(platform::BulkRead(link, 3, bytes, count));
    EXPECT_FALSE(platform::BulkWrite(link, 2, bytes, count)) << "position 2 is an IN endpoint";
    EXPECT_TRUE(platform::BulkWrite(link, 1, bytes, count))
        << "a refused pipe does not kill the link";
    platform::CloseLink(link);
}

// The settings go to the plugged device, while the ids are only what the caller asks for; the
// device keeps its default ids, so a case can miss it on purpose.
struct AttachCase {
    const char* name;
    std::vector<std::vector<MockEndpoint>> alt_settings;
    int vendor_id;
    int product_id;
    const char* error;
};

// GoogleTest finds this by its name and argument type, and shows the case's name instead of the
// raw bytes of the struct.
void PrintTo(const AttachCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbAttachFailure : public UsbLinkTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(UsbAttachFailure, SaysWhatIsWrongAndSendsNothing) {
    const AttachCase& c = GetParam();
    MockUsbOptions options;
    options.alt_settings = c.alt_settings;
    MockUsbDevice& device = bus.Plug(function, options);
    EXPECT_EQ(velk_link_usb(c.vendor_id, c.product_id), 0);
    // Wrapped in a string because EXPECT_EQ on two char pointers would compare addresses, not
    // text.
    EXPECT_EQ(std::string(velk_last_link_error()), c.error);
    EXPECT_EQ(hOpenDevice(), 0) << "nothing is attached behind the link";
    EXPECT_EQ(device.Counters().claims, 0);
    EXPECT_EQ(device.Counters().bulk_urbs, 0);
}

// A layout that fits, used where the ids alone must cause the failure.
const std::vector<MockEndpoint> kPlayer{{0x82, 2}, {0x04, 2}, {0x86, 2}, {0x08, 2}};

// The text names the first pipe that does not fit: in DirectionsSwapped position 1 is wrong as
// well, but only pipe 0 is reported. 0x10000 is one more than 16 bits hold, and the message shows
// it uncut.
INSTANTIATE_TEST_SUITE_P(
    Devices, UsbAttachFailure,
    ::testing::Values(
        AttachCase{"NoDeviceWithTheIds",
                   {kPlayer},
                   0x1234,
                   0x5678,
                   "no USB device with ids 1234:5678 is plugged in (see `velk usb list`)"},
        AttachCase{"IdsOutOfRange",
                   {kPlayer},
                   0x10000,
                   kProduct,
                   "USB ids are 16-bit numbers; 10000:0a0f is not"},
        AttachCase{"CommandEndpointMissing",
                   {{{0x82, 2}, {0x04, 2}, {0x86, 2}}},
                   kVendor,
                   kProduct,
                   "/dev/bus/usb/003/007 has the ids 1d6b:0a0f but not the player's pipes: "
                   "alternate setting 0: pipe 3 needs bulk OUT at endpoint position 3, the "
                   "setting has 3 endpoints"},
        AttachCase{"DirectionsSwapped",
                   {{{0x02, 2}, {0x84, 2}, {0x86, 2}, {0x08, 2}}},
                   kVendor,
                   kProduct,
                   "/dev/bus/usb/003/007 has the ids 1d6b:0a0f but not the player's pipes: "
                   "alternate setting 0: pipe 0 needs bulk IN at endpoint position 0, found "
                   "bulk OUT 0x02"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(UsbLinkTest, ListShowsOnlyDevicesWithThePipes) {
    ReadIdFunction other;
    MockUsbOptions mouse;
    mouse.vendor_id = 0x046d;
    mouse.product_id = 0xc077;
    mouse.bus = 1;
    mouse.address = 2;
    // A single endpoint that is not bulk, so the mouse cannot supply even pipe 0.
    mouse.alt_settings = {{{0x81, 3}}};
    MockUsbDevice& player = bus.Plug(function);
    MockUsbDevice& bystander = bus.Plug(other, mouse);

    std::array<velk_usb_device, 4> found{};
    ASSERT_EQ(velk_usb_list(found.data(), static_cast<int>(found.size())), 1)
        << velk_last_link_error();
    EXPECT_EQ(found[0].vendor_id, kVendor);
    EXPECT_EQ(found[0].product_id, kProduct);
    // Bus 3 and address 7 are the mock's defaults, and they appear in the path padded to three
    // digits.
    EXPECT_EQ(found[0].bus_number, 3);
    EXPECT_EQ(found[0].device_address, 7);
    EXPECT_EQ(found[0].alternate_setting, 0);
    EXPECT_STREQ(found[0].path, "/dev/bus/usb/003/007");
    EXPECT_EQ(velk_usb_list(nullptr, 0), 1) << "counting needs no buffer";
    // A null buffer is allowed only with a size of 0; claiming room for one entry without a buffer
    // is an error, not a count.
    EXPECT_EQ(velk_usb_list(nullptr, 1), -1);

    for (const MockUsbDevice* d : {&player, &bystander}) {
        EXPECT_EQ(d->Counters().claims, 0) << "listing opens nothing";
        EXPECT_EQ(d->Counters().bulk_urbs, 0);
    }
}

TEST_F(UsbLinkTest, SilentDeviceTimesOutOnceThenFailsAtOnce) {
    MockUsbDevice& device = bus.Plug(function);
    ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
    ASSERT_EQ(hOpenDevice(), 1);
    // Only after the open, so that attaching and claiming still succeed.
    device.StopAnswering();

    std::array<std::uint8_t, 512> reply{};
    auto start = std::chrono::steady_clock::now();
    // 0 means the token was accepted and no reply bytes came. Once the link is dead the token
    // itself fails, which the later calls report as -1.
    EXPECT_EQ(ReadFlashID(reply.data()), 0) << "the token went out, no reply came";
    const double waited = SecondsSince(start);
    // The timeout is 5 s. The lower bound leaves some slack for timing, and the upper one would be
    // broken by two timeouts in a row.
    EXPECT_GE(waited, 4.5);
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(device.Counters().discarded_urbs, 1) << "the timed-out URB was cancelled";
    EXPECT_EQ(std::string(velk_last_link_error()),
              "the player at /dev/bus/usb/003/007 did not answer on pipe 0 within 5 s; unplug it "
              "and plug it in again");

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadFlashID(reply.data()), -1);
    EXPECT_EQ(Read_Flash_Card_Id(), -1);
    EXPECT_LT(SecondsSince(start), 1.0) << "a dead link does not wait out the timeout again";
    // Closing succeeds even on a dead link, so the caller can always give up its handle.
    EXPECT_EQ(hCloseDevice(), 1);
}

TEST_F(UsbLinkTest, UnpluggedDeviceFailsEveryTransferAtOnce) {
    MockUsbDevice& device = bus.Plug(function);
    ASSERT_EQ(velk_link_usb(kVendor, kProduct), 1) << velk_last_link_error();
    ASSERT_EQ(hOpenDevice(), 1);
    device.Unplug();

    const auto start = std::chrono::steady_clock::now();
    std::array<std::uint8_t, 512> reply{};
    EXPECT_EQ(ReadFlashID(reply.data()), -1);
    EXPECT_EQ(std::string(velk_last_link_error()),
              "the player at /dev/bus/usb/003/007 was unplugged");
    // FlashErase reports failure as 0, where ReadFlashID gives -1.
    EXPECT_EQ(FlashErase(0), 0);
    EXPECT_EQ(hCloseDevice(), 1);
    EXPECT_EQ(hOpenDevice(), 0) << "it is gone";
    // Covers all the calls since the unplug and stays below a single 5 s timeout, so none of them
    // can have waited one out.
    EXPECT_LT(SecondsSince(start), 5.0);
}

}  // namespace
}  // namespace velk::test
