// A USB device emulated to libusb with umockdev: a sysfs entry with the device's
// descriptors and a usbfs node whose ioctls (claim, submit, reap, discard, ...) are
// answered here. Each bulk URB is handed to a Link standing for the device's
// function (the simulated player), on pipe N for the N-th endpoint of the selected
// alternate setting, the way the player's driver numbers its pipes.
//
// Needs the process to run under umockdev's preload library (umockdev-wrapper);
// InMockEnvironment() says whether it does. One bus per process: umockdev points
// the whole process at one testbed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velk::test {

struct MockEndpoint {
    std::uint8_t address;     // bit 7 set for IN
    std::uint8_t attributes;  // transfer type in bits 1..0 (2 bulk, 3 interrupt)
};

struct MockUsbOptions {
    std::uint16_t vendor_id = 0x1d6b;
    std::uint16_t product_id = 0x0a0f;
    // Alternate settings of interface 0, each its endpoints in descriptor order.
    std::vector<std::vector<MockEndpoint>> alt_settings{
        {{0x82, 2}, {0x04, 2}, {0x86, 2}, {0x08, 2}}};
    unsigned bus = 3;
    unsigned address = 7;
    // An IN transfer the function cannot answer waits, as a real device NAKs a read
    // while it has nothing to send, instead of failing as a stall.
    bool idle_reads_wait = false;
    std::string serial;  // the sysfs attribute; none when empty
};

// Counters the tests look at; read them while no transfer is running.
struct MockUsbCounters {
    int bulk_urbs = 0;       // submitted bulk URBs that reached the function
    int refused_urbs = 0;    // submits failed as unplugged
    int discarded_urbs = 0;  // cancelled by libusb (timeouts)
    int most_in_flight = 0;  // the most URBs submitted and not yet reaped at one time
    int claims = 0;
    int releases = 0;
    int alt_setting = 0;  // the last one selected
};

// true when the process runs under umockdev's preload library.
bool InMockEnvironment();

class MockUsbDevice;

// The emulated bus: one umockdev testbed, holding any number of devices.
class MockUsbBus {
  public:
    MockUsbBus();
    ~MockUsbBus();
    MockUsbBus(const MockUsbBus&) = delete;
    MockUsbBus& operator=(const MockUsbBus&) = delete;

    // Plugs in a device whose bulk transfers function answers; function must outlive it.
    MockUsbDevice& Plug(platform::Link& function, MockUsbOptions options = {});

    struct Testbed;

  private:
    std::unique_ptr<Testbed> testbed_;
    std::vector<std::unique_ptr<MockUsbDevice>> devices_;
};

class MockUsbDevice {
  public:
    MockUsbDevice(MockUsbBus::Testbed& testbed, platform::Link& function, MockUsbOptions options);
    ~MockUsbDevice();
    MockUsbDevice(const MockUsbDevice&) = delete;
    MockUsbDevice& operator=(const MockUsbDevice&) = delete;

    // "/dev/bus/usb/003/007" for bus 3, address 7.
    std::string DevicePath() const;

    // The device vanishes: every later submit fails with ENODEV (as the kernel does
    // for a disconnected device) and the sysfs entry is removed.
    void Unplug();
    // The device vanishes after this many more bulk URBs (for an unplug mid-transfer).
    void UnplugAfterUrbs(int urbs);
    // IN transfers are accepted but never answered, so they can only time out.
    void StopAnswering();
    // As StopAnswering, after this many more bulk URBs (for a timeout mid-transfer).
    void StopAnsweringAfterUrbs(int urbs);

    MockUsbCounters Counters() const;
    // Starts most_in_flight again from what is in flight now, to look at one step.
    void RestartMostInFlight();
    // Held while the test looks at the function's state, which the ioctl thread
    // otherwise changes.
    std::unique_lock<std::mutex> Lock() const;

    struct State;  // shared with the ioctl thread

  private:
    MockUsbBus::Testbed& testbed_;
    std::unique_ptr<State> state_;
};

}  // namespace velk::test
