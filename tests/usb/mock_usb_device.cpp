/*
 * Emulates a USB device under umockdev, so that a client using usbdevfs talks to a platform::Link.
 * The constructor attaches an ioctl handler to the device node and then adds the sysfs entry with
 * its descriptors. Each ioctl enters through OnIoctl and Handle, which holds the state's mutex.
 * Submit runs the transfer at once and queues the URB, Reap hands it back, and Discard cancels one
 * that waits. The test's thread steers unplugging and silence through the same state and reads the
 * counters under the same mutex.
 */
#include "usb/mock_usb_device.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <stdexcept>

namespace velk::test {

namespace {

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        // Two digits and the terminating zero that snprintf adds.
        std::array<char, 3> text{};
        std::snprintf(text.data(), text.size(), "%02x", b);
        out += text.data();
    }
}

// Device descriptor, then one configuration with interface 0 in every alternate
// setting given, as the kernel keeps them in sysfs "descriptors".
std::vector<std::uint8_t> DescriptorBytes(const MockUsbOptions& options) {
    std::vector<std::uint8_t> d{18,
                                1,
                                0x00,
                                0x02,
                                0,
                                0,
                                0,
                                64,
                                static_cast<std::uint8_t>(options.vendor_id & 0xFF),
                                static_cast<std::uint8_t>(options.vendor_id >> 8),
                                static_cast<std::uint8_t>(options.product_id & 0xFF),
                                static_cast<std::uint8_t>(options.product_id >> 8),
                                0x00,
                                0x01,
                                0,
                                0,
                                0,
                                1};
    // Built before the configuration header, because the header states the total length of itself
    // and all that follows.
    std::vector<std::uint8_t> rest;
    for (std::size_t alt = 0; alt < options.alt_settings.size(); ++alt) {
        const auto& endpoints = options.alt_settings[alt];
        rest.insert(rest.end(), {9, 4, 0, static_cast<std::uint8_t>(alt),
                                 static_cast<std::uint8_t>(endpoints.size()), 0xFF, 0xFF, 0xFF, 0});
        for (const MockEndpoint& e : endpoints) {
            rest.insert(rest.end(), {7, 5, e.address, e.attributes, 0x00, 0x02, 0});
        }
    }
    // One setting with two endpoints gives 9 + 9 + 2 * 7 = 32 bytes, stored low byte first.
    const std::size_t total = 9 + rest.size();
    d.insert(d.end(), {9, 2, static_cast<std::uint8_t>(total & 0xFF),
                       static_cast<std::uint8_t>(total >> 8), 1, 1, 0, 0x80, 50});
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}

}  // namespace

struct MockUsbBus::Testbed {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    ~Testbed() { g_clear_object(&testbed); }
};

// What one emulated device knows. An URB that was accepted and not yet reaped is in exactly one of
// the three lists, and that list owns one reference to it.
struct MockUsbDevice::State {
    platform::Link& function;
    MockUsbOptions options;
    UMockdevIoctlBase* handler = nullptr;
    std::string dev_path;
    std::string sys_path;

    mutable std::mutex mutex;
    MockUsbCounters counters;
    bool unplugged = false;
    // Both countdowns give the number of bulk URBs still to be accepted; at 0 the next submit
    // triggers the change. With 2, two URBs go through and the third meets the unplugged or silent
    // device.
    int urbs_before_unplug = -1;   // -1: no unplug planned
    int urbs_before_silence = -1;  // -1: no silence planned
    bool silent = false;
    std::deque<UMockdevIoctlData*> completed;  // submitted, answered, not yet reaped
    std::vector<UMockdevIoctlData*> flying;    // submitted, never to be answered
    std::deque<UMockdevIoctlData*> discarded;  // cancelled, not yet reaped

    State(platform::Link& f, MockUsbOptions o) : function(f), options(std::move(o)) {}

    // Drops the references of URBs the client never reaped.
    ~State() {
        for (auto* d : completed) umockdev_ioctl_data_unref(d);
        for (auto* d : flying) umockdev_ioctl_data_unref(d);
        for (auto* d : discarded) umockdev_ioctl_data_unref(d);
    }

    // Call after each addition to a list. Cancelled URBs count until they are reaped, since the
    // client has not got them back yet.
    void NoteInFlight() {
        const auto outstanding =
            static_cast<int>(completed.size() + flying.size() + discarded.size());
        counters.most_in_flight = std::max(counters.most_in_flight, outstanding);
    }

    // The pipe number of an endpoint: its position in the selected setting.
    int PipeOf(std::uint8_t endpoint) const {
        // Depends on the setting chosen last, so the same endpoint can be another pipe after
        // USBDEVFS_SETINTERFACE. With endpoints 0x81 and 0x02 in that order, 0x02 is pipe 1.
        const auto& endpoints =
            options.alt_settings.at(static_cast<std::size_t>(counters.alt_setting));
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            if (endpoints[i].address == endpoint) return static_cast<int>(i);
        }
        return -1;
    }

    // These run with the mutex held by Handle. They return true once the ioctl is answered, even
    // with an error; false means that no answer was given.
    bool Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    bool Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    bool Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    bool Handle(UMockdevIoctlClient* client);
};

namespace {

// Writes go through umockdev_ioctl_data_update, which marks the bytes for copying
// back to the client; a plain store into data would stay on this side.
void Update(UMockdevIoctlData* data, std::size_t offset, const void* bytes, std::size_t size) {
    // Submit passes bytes that already lie in data itself, so the copy keeps source and
    // destination apart during the update.
    std::vector<guint8> copy(static_cast<const guint8*>(bytes),
                             static_cast<const guint8*>(bytes) + size);
    umockdev_ioctl_data_update(data, offset, copy.data(), static_cast<gint>(copy.size()));
}

void SetUrbResult(UMockdevIoctlData* urb_data, int status, int actual_length) {
    Update(urb_data, offsetof(usbdevfs_urb, status), &status, sizeof status);
    Update(urb_data, offsetof(usbdevfs_urb, actual_length), &actual_length, sizeof actual_length);
}

// The fields of a usbdevfs_urb the emulation looks at, copied out by offset (the
// struct ends in a flexible array, so it is never instantiated here).
struct UrbHeader {
    unsigned char type = 0;
    unsigned char endpoint = 0;
    int buffer_length = 0;
};

UrbHeader ReadUrbHeader(const UMockdevIoctlData* urb_data) {
    UrbHeader h;
    std::memcpy(&h.type, urb_data->data + offsetof(usbdevfs_urb, type), sizeof h.type);
    std::memcpy(&h.endpoint, urb_data->data + offsetof(usbdevfs_urb, endpoint), sizeof h.endpoint);
    std::memcpy(&h.buffer_length, urb_data->data + offsetof(usbdevfs_urb, buffer_length),
                sizeof h.buffer_length);
    return h;
}

// user_data is the State given to g_signal_connect, so the handler must be detached before that
// State is destroyed.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
    return static_cast<MockUsbDevice::State*>(user_data)->Handle(client) ? TRUE : FALSE;
}

}  // namespace

// Carries out the transfer during the submit call and leaves the result for Reap. The ioctl
// succeeds even when the transfer fails: the client learns of that from the URB's status.
bool MockUsbDevice::State::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument is a pointer to the client's URB; resolving follows it and fetches the struct.
    UMockdevIoctlData* urb_data =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (urb_data == nullptr) return false;
    const UrbHeader urb = ReadUrbHeader(urb_data);

    // Tested before the URB is checked, so that every submit after the unplug is refused with
    // ENODEV and counted.
    if (urbs_before_unplug == 0) unplugged = true;
    if (unplugged) {
        ++counters.refused_urbs;
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    const int pipe = PipeOf(urb.endpoint);
    if (urb.type != USBDEVFS_URB_TYPE_BULK || pipe < 0 || urb.buffer_length < 0) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
    }
    // Counted only here, after the checks, so URBs refused with EINVAL use up neither countdown.
    if (urbs_before_unplug > 0) --urbs_before_unplug;
    if (urbs_before_silence == 0) silent = true;
    if (urbs_before_silence > 0) --urbs_before_silence;
    ++counters.bulk_urbs;

    const auto length = static_cast<std::size_t>(urb.buffer_length);
    // A zero-length transfer has no buffer to fetch. It still reaches the function, with an empty
    // span.
    UMockdevIoctlData* buffer =
        length == 0 ? nullptr
                    : umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), length,
                                                  nullptr);
    std::span<std::uint8_t> bytes;
    if (buffer != nullptr) bytes = {buffer->data, length};

    const bool in = (urb.endpoint & 0x80) != 0;
    // Silence holds back reads only; writes still reach the function. A held read gets no result
    // until the client discards it.
    if (in && silent) {
        // The extra reference keeps the URB alive after this call, until it is reaped or the State
        // goes.
        flying.push_back(umockdev_ioctl_data_ref(urb_data));
        NoteInFlight();
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    std::uint32_t count = 0;
    const bool ok =
        in ? function.BulkRead(pipe, bytes, count) : function.BulkWrite(pipe, bytes, count);
    // With this option a read the function cannot serve stays pending, as on a device with nothing
    // to send, instead of ending in a stall. It is not tried again later.
    if (in && !ok && options.idle_reads_wait) {
        flying.push_back(umockdev_ioctl_data_ref(urb_data));
        NoteInFlight();
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    // Sends the whole buffer back, not just count bytes; actual_length tells the client how much
    // of it is data.
    if (in && ok && buffer != nullptr) Update(buffer, 0, bytes.data(), bytes.size());
    // A refused transfer is a stall, as a device answers a request it cannot serve.
    SetUrbResult(
        urb_data, ok ? 0 : -EPIPE,
        ok ? static_cast<int>(std::min<std::uint32_t>(count, static_cast<std::uint32_t>(length)))
           : 0);
    completed.push_back(umockdev_ioctl_data_ref(urb_data));
    NoteInFlight();
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
}

// Cancelled URBs go first, then finished ones, oldest first. What is queued can still be reaped
// after an unplug; ENODEV comes only when both queues are empty. The blocking request gets EAGAIN
// here too, since this never waits.
bool MockUsbDevice::State::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::deque<UMockdevIoctlData*>* from = !discarded.empty()   ? &discarded
                                           : !completed.empty() ? &completed
                                                                : nullptr;
    if (from == nullptr) {
        umockdev_ioctl_client_complete(client, -1, unplugged ? ENODEV : EAGAIN);
        return true;
    }
    UMockdevIoctlData* urb_data = from->front();
    from->pop_front();
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    // The client receives the address of its own URB, which is how it recognises the transfer. The
    // queue's reference is dropped only after this use.
    umockdev_ioctl_data_set_ptr(pointer, 0, urb_data);
    umockdev_ioctl_data_unref(urb_data);
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
}

bool MockUsbDevice::State::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    gulong address = 0;
    // For this request the argument is the URB's address itself, so it is compared and not
    // followed.
    std::memcpy(&address, arg->data, sizeof address);
    const auto it = std::find_if(flying.begin(), flying.end(),
                                 [&](UMockdevIoctlData* d) { return d->client_addr == address; });
    // Only a waiting URB can be cancelled. One that has finished keeps its result and is still to
    // be reaped.
    if (it == flying.end()) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
    }
    SetUrbResult(*it, -ENOENT, 0);
    // The reference moves from one list to the other, so its count stays the same. The push comes
    // before the erase, which makes the iterator invalid.
    discarded.push_back(*it);
    flying.erase(it);
    ++counters.discarded_urbs;
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
}

bool MockUsbDevice::State::Handle(UMockdevIoctlClient* client) {
    // Held for the whole request, calls into the function included, so the function must not call
    // a method of this device that locks.
    const std::lock_guard lock(mutex);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
            const std::uint32_t caps =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            Update(d, 0, &caps, sizeof caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_SUBMITURB:
            return Submit(client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return Reap(client, arg);
        case USBDEVFS_DISCARDURB:
            return Discard(client, arg);
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_RELEASEINTERFACE:
            if (unplugged) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return true;
            }
            // A claim that first disconnects a driver counts as a claim as well.
            ++(request == USBDEVFS_RELEASEINTERFACE ? counters.releases : counters.claims);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        case USBDEVFS_SETINTERFACE: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr);
            usbdevfs_setinterface set{};
            std::memcpy(&set, d->data, sizeof set);
            // Only interface 0 exists. With two settings, 0 and 1 are accepted and 2 gets EINVAL.
            if (set.interface != 0 || set.altsetting >= options.alt_settings.size()) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return true;
            }
            counters.alt_setting = static_cast<int>(set.altsetting);
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // No kernel driver is bound to the emulated interface.
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return true;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            // Answers success and changes nothing: queued and waiting URBs stay as they are, and
            // so does the selected setting.
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        default:
            // Names the request in the test's output, as the client sees only that its ioctl
            // failed to be handled here.
            std::fprintf(stderr, "mock usb: unhandled ioctl 0x%lx\n", request);
            return false;
    }
}

// umockdev redirects device access through a preloaded library, so without it in LD_PRELOAD the
// emulated devices would not be reached.
bool InMockEnvironment() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "umockdev") != nullptr;
}

MockUsbBus::MockUsbBus() : testbed_(std::make_unique<Testbed>()) {}

MockUsbBus::~MockUsbBus() {
    // The devices go first, because their destructors still detach their handlers from the
    // testbed.
    devices_.clear();
    testbed_.reset();
}

// The bus owns the device, and the reference stays valid when more are plugged in, since the
// vector holds pointers. The function is kept by reference and must outlive the device.
MockUsbDevice& MockUsbBus::Plug(platform::Link& function, MockUsbOptions options) {
    devices_.push_back(std::make_unique<MockUsbDevice>(*testbed_, function, std::move(options)));
    return *devices_.back();
}

MockUsbDevice::MockUsbDevice(MockUsbBus::Testbed& testbed, platform::Link& function,
                             MockUsbOptions options)
    : testbed_(testbed), state_(std::make_unique<State>(function, std::move(options))) {
    State& s = *state_;
    std::array<char, 64> text{};
    // Bus 1 and address 2 give /dev/bus/usb/001/002. The sysfs path below uses the bus number
    // alone, so each device needs a bus of its own.
    std::snprintf(text.data(), text.size(), "/dev/bus/usb/%03u/%03u", s.options.bus,
                  s.options.address);
    s.dev_path = text.data();
    // A top-level sysfs entry of its own, so that each emulated device stands alone
    // on its bus (libusb needs no hub above it).
    std::snprintf(text.data(), text.size(), "/devices/usb%u", s.options.bus);
    const std::string device = text.data();

    s.handler = umockdev_ioctl_base_new();
    g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(OnIoctl), &s);
    // The handler goes in before the device, so the device is usable the moment it appears.
    if (umockdev_testbed_attach_ioctl(testbed_.testbed, s.dev_path.c_str(), s.handler, nullptr) ==
        FALSE) {
        throw std::runtime_error("umockdev cannot attach an ioctl handler to " + s.dev_path);
    }
    std::snprintf(text.data(), text.size(), "%03u", s.options.bus);
    const std::string bus = text.data();
    std::snprintf(text.data(), text.size(), "%03u", s.options.address);
    const std::string address = text.data();
    // A device record in umockdev's text format. In the A: lines the escaped \n belongs to the
    // attribute's value, and the real line break after it ends the line. The H: line takes the
    // descriptors as hex digits.
    std::string record =
        "P: " + device + "\n" + "N: bus/usb/" + bus + "/" + address + "\n" +
        "E: SUBSYSTEM=usb\nE: DRIVER=usb\nE: DEVTYPE=usb_device\n" + "E: BUSNUM=" + bus +
        "\nE: DEVNUM=" + address + "\n" + "E: DEVNAME=" + s.dev_path + "\n" +
        "A: bConfigurationValue=1\\n\n" + "A: busnum=" + std::to_string(s.options.bus) + "\\n\n" +
        "A: devnum=" + std::to_string(s.options.address) + "\\n\n" + "A: speed=480\\n\n" +
        (s.options.serial.empty() ? "" : "A: serial=" + s.options.serial + "\\n\n") +
        "H: descriptors=";
    AppendHex(record, DescriptorBytes(s.options));
    record += "\n";
    if (umockdev_testbed_add_from_string(testbed_.testbed, record.c_str(), nullptr) == FALSE) {
        throw std::runtime_error("umockdev cannot add the device " + device);
    }
    s.sys_path = "/sys" + device;
}

MockUsbDevice::~MockUsbDevice() {
    // Must come before the State is freed, as the handler holds a plain pointer to it.
    umockdev_testbed_detach_ioctl(testbed_.testbed, state_->dev_path.c_str(), nullptr);
    g_clear_object(&state_->handler);
}

std::string MockUsbDevice::DevicePath() const {
    return state_->dev_path;
}

// Sets the flag before the removal is announced, so requests that the removal sets off already get
// ENODEV. The inner block releases the mutex first, so they need not wait for it.
void MockUsbDevice::Unplug() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->unplugged = true;
    }
    umockdev_testbed_remove_device(testbed_.testbed, state_->sys_path.c_str());
}

// Only the ioctls start to fail once the count is used up; the sysfs entry stays until Unplug is
// called.
void MockUsbDevice::UnplugAfterUrbs(int urbs) {
    const std::lock_guard lock(state_->mutex);
    state_->urbs_before_unplug = urbs;
}

void MockUsbDevice::StopAnswering() {
    const std::lock_guard lock(state_->mutex);
    state_->silent = true;
}

void MockUsbDevice::StopAnsweringAfterUrbs(int urbs) {
    const std::lock_guard lock(state_->mutex);
    state_->urbs_before_silence = urbs;
}

// Holds back ioctls while the caller keeps the lock. The other locking methods must not be called
// on that thread meanwhile, since the mutex is not recursive.
std::unique_lock<std::mutex> MockUsbDevice::Lock() const {
    return std::unique_lock(state_->mutex);
}

void MockUsbDevice::RestartMostInFlight() {
    const std::lock_guard lock(state_->mutex);
    state_->counters.most_in_flight = 0;
    // The new peak starts from what is outstanding now: with 3 URBs not yet reaped it restarts at
    // 3, not 0.
    state_->NoteInFlight();
}

MockUsbCounters MockUsbDevice::Counters() const {
    const std::lock_guard lock(state_->mutex);
    return state_->counters;
}

}  // namespace velk::test
