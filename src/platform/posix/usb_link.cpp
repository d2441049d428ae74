// The link to a real player over USB, through libusb.
//
// The player's interface 0 carries three bulk pipes (usb_pipes.h). Attaching finds
// the first device with the given ids, checks it can be opened and claimed, and then
// leaves a factory behind the link name: opening the link opens and claims the
// device (looked up again by its ids, so a player plugged in anew is found), and
// closing the last open link releases the interface and closes the device (the
// kernel driver, if one was detached, is given the interface back).
//
// Every transfer is bounded by kTransferTimeout. A transfer that times out, or finds
// the device gone, leaves the link dead: later transfers fail at once instead of each
// waiting out the timeout, because after a lost transfer the player's side of the
// protocol is in an unknown state anyway. Only closing and reopening the link heals it.
//
// Queued transfers (the default; VELK_USB_ASYNC=0 in the environment makes every
// transfer one plain synchronous call instead). Which tokens are queued is
// model::QueueingOf (platform/link_model.h), so that the time model prices what this
// link does. What the link may queue:
//  - A token that announces data (read, read id, a write setup of some bytes) is
//    submitted and the call returns at once; the transfer that follows (the read, or the
//    data written) is submitted behind it before either has completed, so the two share
//    a frame. That transfer's call waits for both and judges both: a token that failed
//    fails it, and nothing of it counts.
//  - An erase token, which nothing answers (the library reads no status after an erase),
//    is submitted and the call returns at once too. What follows goes behind it: the next
//    erase, a token that announces data, or a data transfer (which then judges the erases
//    with its own transfers). At most kMostQueuedInFlight transfers wait in line, so that
//    none stands behind more of the player's erases than its timeout allows; beyond that
//    the call waits for the oldest to come back.
//  - A read longer than one piece (usb_queue.h: a whole block in the fast link mode)
//    goes as several transfers, all in flight at once, so the host controller always
//    holds the next one and no completion is waited out inside the block. They fill the
//    caller's buffer in order; the first that ends short ends the read there, and the
//    rest are cancelled.
// What must wait:
//  - A token that needs a reply of its own (the bad-block query), and anything on the
//    command pipe that is no queued token, waits until everything before it has
//    completed. A new token behind a token whose data never came waits for it (it drops
//    that pending reply), and no call returns with its own data in flight.
//  - A data write reports its own count, so the library checks every byte as before.
//  - A 1 ms pause starts only once the queued tokens have reached the player, and
//    closing the link first waits for them.
// A queued token's failure is therefore reported by the transfer after it (or, across a
// pause, by the next transfer of all): a read then fails with count 0 and an erase with
// "not sent", where the synchronous link fails the token itself. Each transfer still has
// its own 5 s timeout, and a device gone fails the next submit at once. A failure found
// only when the link closes has no call left to report it: it stays the last link error.
//
// Frames (bulk at full speed: 19 packets of 64 bytes per 1 ms frame; at high speed 13 of
// 512 bytes per 125 us microframe). A synchronous transfer cannot start before the frame
// after the one its predecessor completed in; queued ones follow each other within one.
//  - Paged read of one page (token + 512 bytes): 2 frames synchronous, 1 queued (9
//    packets), so a 32-page block costs 32 frames instead of 64.
//  - Whole-block read of 16 KiB (token + 256 packets): 1 + 14 = 15 frames synchronous,
//    14 queued; at high speed 1 + 3 = 4 microframes against 3.
//  - Block write: the setup shares the first data transfer's frame: paged 33 -> 32
//    frames; whole block 15 -> 14 frames (4 -> 3 microframes).
//  - Erases: one frame each synchronous; queued, a run of them shares frames (19 to a
//    full-speed frame), the player's erase time aside.
// The transfers the library makes, and so the link meter's counts, are the same either way.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/attach.h"
#include "platform/platform.h"
#include "platform/posix/usb_pipes.h"
#include "platform/posix/usb_queue.h"
#include "platform/posix/usb_transfers.h"
#include "platform/usb.h"
#include "wire/pipes.h"
#include "wire/token.h"

#if defined(VELK_HAVE_LIBUSB)

#include <libusb.h>
#include <unistd.h>

namespace velk::platform {

namespace {

// Long enough for the slowest thing the player does in one transfer (a block erase
// or program is well under 10 ms); short enough that a dead device is noticed quickly.
constexpr unsigned kTransferTimeoutMs = 5000;
constexpr int kInterface = 0;

using ContextPtr = std::shared_ptr<libusb_context>;

ContextPtr NewContext() {
    libusb_context* raw = nullptr;
    const int r = libusb_init(&raw);
    if (r != 0) {
        SetLastLinkError(std::string("cannot start USB access: ") + libusb_strerror(r));
        return nullptr;
    }
    return ContextPtr(raw, [](libusb_context* c) { libusb_exit(c); });
}

struct DeviceList {
    libusb_device** devices = nullptr;
    ssize_t count = 0;
    explicit DeviceList(libusb_context* context) {
        count = libusb_get_device_list(context, &devices);
        if (count < 0) {
            SetLastLinkError(std::string("cannot list USB devices: ") +
                             libusb_strerror(static_cast<int>(count)));
            count = 0;
        }
    }
    ~DeviceList() {
        if (devices != nullptr) libusb_free_device_list(devices, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    std::span<libusb_device*> items() const { return {devices, static_cast<std::size_t>(count)}; }
};

std::string DevicePath(libusb_device* device) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "/dev/bus/usb/%03u/%03u",
                  static_cast<unsigned>(libusb_get_bus_number(device)),
                  static_cast<unsigned>(libusb_get_device_address(device)));
    return text.data();
}

std::string IdsText(int vendor_id, int product_id) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%04x:%04x", static_cast<unsigned>(vendor_id),
                  static_cast<unsigned>(product_id));
    return text.data();
}

std::vector<usb::AltSettingInfo> SettingsOf(const libusb_interface& interface) {
    std::vector<usb::AltSettingInfo> settings;
    for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& alt = interface.altsetting[a];
        usb::AltSettingInfo info;
        info.alternate_setting = alt.bAlternateSetting;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
            info.endpoints.push_back({endpoint.bEndpointAddress,
                                      static_cast<usb::TransferType>(endpoint.bmAttributes &
                                                                     LIBUSB_TRANSFER_TYPE_MASK)});
        }
        settings.push_back(std::move(info));
    }
    return settings;
}

// Reads the descriptors the host already holds; nothing is sent to the device.
usb::PipeChoice ChoosePipes(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0) {
        return {std::nullopt, "its configuration descriptor cannot be read"};
    }
    std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> owner(
        config, libusb_free_config_descriptor);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting > 0 &&
            interface.altsetting[0].bInterfaceNumber == kInterface) {
            const std::vector<usb::AltSettingInfo> settings = SettingsOf(interface);
            return usb::SelectPipes(settings);
        }
    }
    return {std::nullopt, "it has no interface 0"};
}

std::string OpenFailure(int error, const std::string& path) {
    switch (error) {
        case LIBUSB_ERROR_ACCESS:
            return "permission denied on " + path +
                   ": install the udev rule, see `velk usb udev-rule`";
        case LIBUSB_ERROR_NO_DEVICE:
            return "the player at " + path + " was unplugged";
        case LIBUSB_ERROR_BUSY:
            return "interface 0 of " + path + " is in use by another program";
        default:
            return "cannot open " + path + ": " + libusb_strerror(error);
    }
}

// libusb's code for an outcome, so that queued and plain transfers explain alike.
int ErrorOf(usb::Outcome outcome) {
    switch (outcome) {
        case usb::Outcome::Completed:
            return LIBUSB_SUCCESS;
        case usb::Outcome::TimedOut:
            return LIBUSB_ERROR_TIMEOUT;
        case usb::Outcome::Stalled:
            return LIBUSB_ERROR_PIPE;
        case usb::Outcome::NoDevice:
            return LIBUSB_ERROR_NO_DEVICE;
        case usb::Outcome::Overflow:
            return LIBUSB_ERROR_OVERFLOW;
        case usb::Outcome::Cancelled:
            return LIBUSB_ERROR_INTERRUPTED;
        case usb::Outcome::Failed:
            return LIBUSB_ERROR_IO;
    }
    return LIBUSB_ERROR_IO;
}

// Whether the link queues transfers (see the top of this file): VELK_USB_ASYNC=0 asks for
// plain synchronous calls.
bool QueueingWanted() {
    const char* value = std::getenv("VELK_USB_ASYNC");
    return value == nullptr || std::string(value) != "0";
}

// One opened and claimed player. Every open link to it shares it, so that opening the
// link twice does not try to claim the interface twice (usbfs refuses that); the
// interface is released when the last link to it is closed.
class ClaimedDevice {
  public:
    ClaimedDevice(ContextPtr context, libusb_device_handle* handle, usb::PipeMap pipes,
                  std::string path, bool queued)
        : context_(std::move(context)),
          handle_(handle),
          pipes_(std::move(pipes)),
          path_(std::move(path)) {
        if (queued) {
            queue_ =
                std::make_unique<usb::TransferSet>(context_.get(), handle_, kTransferTimeoutMs);
        }
    }

    ~ClaimedDevice() {
        queue_.reset();  // nothing may be in flight when the handle closes
        libusb_release_interface(handle_, kInterface);
        libusb_close(handle_);
    }

    ClaimedDevice(const ClaimedDevice&) = delete;
    ClaimedDevice& operator=(const ClaimedDevice&) = delete;

    bool dead() const { return !death_.empty(); }

    bool Transfer(int pipe, usb::Direction direction, std::uint8_t* data, std::size_t size,
                  std::uint32_t& count) {
        if (!death_.empty()) {
            // Still the reason it died: that is what the user must act on.
            SetLastLinkError(death_);
            return false;
        }
        const std::optional<std::uint8_t> endpoint = pipes_.EndpointFor(pipe, direction);
        if (!endpoint) {
            SetLastLinkError("pipe " + std::to_string(pipe) + " of the player carries no bulk " +
                             (direction == usb::Direction::In ? "reads" : "writes"));
            return false;
        }
        if (size > static_cast<std::size_t>(INT32_MAX)) return false;
        const std::span<std::uint8_t> bytes(data, size);
        if (queue_) return QueuedTransfer(pipe, direction, *endpoint, bytes, count);
        int transferred = 0;
        const int r = libusb_bulk_transfer(handle_, *endpoint, data, static_cast<int>(size),
                                           &transferred, kTransferTimeoutMs);
        count = static_cast<std::uint32_t>(transferred);
        if (r == 0) return true;
        if (r == LIBUSB_ERROR_PIPE) ClearHalt(*endpoint);
        NoteFailure(r, pipe, size);
        return false;
    }

    // Waits for the queued tokens. Their failure, if any, is owed to the next transfer,
    // which fails with it without being sent.
    void Settle() {
        if (tokens_queued_ == 0) return;
        std::uint32_t count = 0;
        if (!Conclude(kPipeCommand, kTokenBytes, count) && death_.empty()) {
            owed_ = LastLinkError();
        }
    }

  private:
    bool QueuedTransfer(int pipe, usb::Direction direction, std::uint8_t endpoint,
                        std::span<std::uint8_t> bytes, std::uint32_t& count) {
        if (!owed_.empty()) {
            SetLastLinkError(owed_);
            owed_.clear();
            return false;
        }
        const usb::Queueing queueing =
            direction == usb::Direction::Out ? usb::QueueingOf(pipe, bytes) : usb::Queueing::Data;
        const bool token = model::Queued(queueing);
        // A token that must wait waits for everything before it, and a new token drops a
        // pending reply; either reports what failed before it.
        if (tokens_queued_ > 0 && (queueing == usb::Queueing::Waits || (token && reply_pending_))) {
            if (!Conclude(kPipeCommand, kTokenBytes, count)) return false;
        }
        if (token) return QueueToken(endpoint, bytes, queueing, count);
        if (direction == usb::Direction::In) {
            std::size_t at = 0;
            for (const std::size_t piece : usb::ReadPieces(bytes.size())) {
                if (!queue_->Submit(endpoint, bytes.subspan(at, piece))) break;
                at += piece;
            }
        } else {
            queue_->Submit(endpoint, bytes);
        }
        return Conclude(pipe, bytes.size(), count);
    }

    // Sends a token without waiting for its completion, behind the tokens already queued.
    bool QueueToken(std::uint8_t endpoint, std::span<std::uint8_t> bytes, usb::Queueing queueing,
                    std::uint32_t& count) {
        if (queue_->InFlight() >= usb::kMostQueuedInFlight) {
            queue_->WaitUntilFewerThan(usb::kMostQueuedInFlight);
            // A failure among those that came back is this call's to report.
            if (queue_->AnyEndedBadly()) return Conclude(kPipeCommand, kTokenBytes, count);
            tokens_queued_ -= queue_->DropCompleted(tokens_queued_);
        }
        // The caller's token goes out of scope when the call returns: the set copies it.
        if (!queue_->Submit(endpoint, bytes, true)) {
            return Conclude(kPipeCommand, bytes.size(), count);
        }
        ++tokens_queued_;
        reply_pending_ = queueing == usb::Queueing::WithData;
        count = static_cast<std::uint32_t>(bytes.size());
        return true;
    }

    // Waits for everything in flight and judges it as the result of one call on pipe.
    bool Conclude(int pipe, std::size_t size, std::uint32_t& count) {
        queue_->Wait();
        const std::vector<usb::Piece> pieces = queue_->Pieces();
        for (const std::uint8_t endpoint : queue_->StalledEndpoints()) ClearHalt(endpoint);
        const std::size_t tokens = tokens_queued_;
        queue_->Clear();
        tokens_queued_ = 0;
        reply_pending_ = false;
        const usb::Verdict verdict = usb::Judge(pieces, tokens);
        count = static_cast<std::uint32_t>(verdict.count);
        if (verdict.outcome == usb::Outcome::Completed) return true;
        if (verdict.short_token) {
            const auto short_one = std::find_if(pieces.begin(), pieces.end(),
                                                [](const auto& p) { return p.moved < p.asked; });
            SetLastLinkError("the player took " + std::to_string(short_one->moved) + " of the " +
                             std::to_string(kTokenBytes) + " bytes of a command on pipe " +
                             std::to_string(kPipeCommand));
            return false;
        }
        if (verdict.by_token) {
            NoteFailure(ErrorOf(verdict.outcome), kPipeCommand, kTokenBytes);
        } else {
            NoteFailure(ErrorOf(verdict.outcome), pipe, size);
        }
        return false;
    }

    // A stall is the endpoint's own state; clearing it lets the next transfer through.
    void ClearHalt(std::uint8_t endpoint) { libusb_clear_halt(handle_, endpoint); }

    void NoteFailure(int error, int pipe, std::size_t size) {
        const std::string on_pipe = " on pipe " + std::to_string(pipe);
        switch (error) {
            case LIBUSB_ERROR_TIMEOUT:
                Die("the player at " + path_ + " did not answer" + on_pipe + " within " +
                    std::to_string(kTransferTimeoutMs / 1000) +
                    " s; unplug it and plug it in again");
                return;
            case LIBUSB_ERROR_NO_DEVICE:
                Die("the player at " + path_ + " was unplugged");
                return;
            case LIBUSB_ERROR_PIPE:
                SetLastLinkError("the player refused a transfer" + on_pipe);
                return;
            case LIBUSB_ERROR_OVERFLOW:
                SetLastLinkError("the player sent more than the " + std::to_string(size) +
                                 " bytes asked" + on_pipe);
                return;
            default:
                Die("transfer" + on_pipe + " to " + path_ + " failed: " + libusb_strerror(error));
                return;
        }
    }

    void Die(std::string reason) {
        death_ = std::move(reason);
        SetLastLinkError(death_);
    }

    ContextPtr context_;  // outlives the handle
    libusb_device_handle* handle_;
    usb::PipeMap pipes_;
    std::string path_;
    std::string death_;                        // why the link died; empty while it lives
    std::unique_ptr<usb::TransferSet> queue_;  // null: plain synchronous transfers
    std::size_t tokens_queued_ = 0;            // the set's first transfers are queued tokens
    bool reply_pending_ = false;               // the last of them announced data
    std::string owed_;  // a queued token's failure that no call has reported yet
};

class UsbLink final : public Link {
  public:
    explicit UsbLink(std::shared_ptr<ClaimedDevice> device) : device_(std::move(device)) {}
    ~UsbLink() override { device_->Settle(); }
    UsbLink(const UsbLink&) = delete;
    UsbLink& operator=(const UsbLink&) = delete;

    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        // libusb takes a mutable pointer for both directions but only reads OUT data.
        return device_->Transfer(pipe, usb::Direction::Out, const_cast<std::uint8_t*>(data.data()),
                                 data.size(), count);
    }

    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        return device_->Transfer(pipe, usb::Direction::In, buffer.data(), buffer.size(), count);
    }

    void Sleep1ms() override {
        device_->Settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

  private:
    std::shared_ptr<ClaimedDevice> device_;
};

libusb_device* FindDevice(const DeviceList& list, int vendor_id, int product_id) {
    for (libusb_device* device : list.items()) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
        if (descriptor.idVendor == vendor_id && descriptor.idProduct == product_id) return device;
    }
    return nullptr;
}

std::shared_ptr<ClaimedDevice> OpenDevice(const ContextPtr& context, int vendor_id,
                                          int product_id) {
    const DeviceList list(context.get());
    libusb_device* device = FindDevice(list, vendor_id, product_id);
    if (device == nullptr) {
        SetLastLinkError("no USB device with ids " + IdsText(vendor_id, product_id) +
                         " is plugged in (see `velk usb list`)");
        return nullptr;
    }
    const std::string path = DevicePath(device);
    usb::PipeChoice choice = ChoosePipes(device);
    if (!choice.map) {
        SetLastLinkError(path + " has the ids " + IdsText(vendor_id, product_id) +
                         " but not the player's pipes: " + choice.reason);
        return nullptr;
    }

    libusb_device_handle* raw = nullptr;
    int r = libusb_open(device, &raw);
    if (r != 0) {
        SetLastLinkError(OpenFailure(r, path));
        return nullptr;
    }
    std::unique_ptr<libusb_device_handle, void (*)(libusb_device_handle*)> handle(raw,
                                                                                  libusb_close);
    // Not every platform can detach; where it cannot, claiming says so.
    libusb_set_auto_detach_kernel_driver(handle.get(), 1);
    r = libusb_claim_interface(handle.get(), kInterface);
    if (r != 0) {
        SetLastLinkError(OpenFailure(r, path));
        return nullptr;
    }
    if (choice.map->alternate_setting() != 0) {
        r = libusb_set_interface_alt_setting(handle.get(), kInterface,
                                             choice.map->alternate_setting());
        if (r != 0) {
            libusb_release_interface(handle.get(), kInterface);
            SetLastLinkError("cannot select alternate setting " +
                             std::to_string(choice.map->alternate_setting()) + " of " + path +
                             ": " + libusb_strerror(r));
            return nullptr;
        }
    }
    ClearLastLinkError();
    return std::make_shared<ClaimedDevice>(context, handle.release(), std::move(*choice.map), path,
                                           QueueingWanted());
}

bool ValidIds(int vendor_id, int product_id) {
    return vendor_id >= 0 && vendor_id <= 0xFFFF && product_id >= 0 && product_id <= 0xFFFF;
}

void FillRecord(libusb_device* device, const libusb_device_descriptor& descriptor,
                std::uint8_t alternate_setting, velk_usb_device& out) {
    out = {};
    out.vendor_id = descriptor.idVendor;
    out.product_id = descriptor.idProduct;
    out.bus_number = libusb_get_bus_number(device);
    out.device_address = libusb_get_device_address(device);
    out.alternate_setting = alternate_setting;
    const std::string path = DevicePath(device);
    out.accessible = access(path.c_str(), R_OK | W_OK) == 0 ? 1 : 0;
    std::snprintf(out.path, sizeof out.path, "%s", path.c_str());
}

}  // namespace

int AttachUsb(int vendor_id, int product_id) {
    if (!ValidIds(vendor_id, product_id)) {
        SetLastLinkError("USB ids are 16-bit numbers; " + IdsText(vendor_id, product_id) +
                         " is not");
        return 0;
    }
    ContextPtr context = NewContext();
    if (!context) return 0;
    SetAttachedUsbSerial({});
    // Open once now so that a missing device or a permission problem is reported at
    // attach time, with its reason, rather than as a bare failure of hOpenDevice.
    if (!OpenDevice(context, vendor_id, product_id)) return 0;
    std::string serial;
    {
        const DeviceList list(context.get());
        if (libusb_device* device = FindDevice(list, vendor_id, product_id)) {
            serial = UsbSerialFromSysfs(libusb_get_bus_number(device),
                                        libusb_get_device_address(device));
        }
    }
    auto shared = std::make_shared<std::weak_ptr<ClaimedDevice>>();
    AttachLink([context, vendor_id, product_id, shared]() -> std::unique_ptr<Link> {
        std::shared_ptr<ClaimedDevice> device = shared->lock();
        if (!device || device->dead()) {
            device = OpenDevice(context, vendor_id, product_id);
            if (!device) return nullptr;
            *shared = device;
        }
        return std::make_unique<UsbLink>(std::move(device));
    });
    SetAttachedUsbSerial(std::move(serial));
    return 1;
}

int ListUsbPlayers(std::span<velk_usb_device> out) {
    ContextPtr context = NewContext();
    if (!context) return -1;
    const DeviceList list(context.get());
    int found = 0;
    for (libusb_device* device : list.items()) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
        const usb::PipeChoice choice = ChoosePipes(device);
        if (!choice.map) continue;
        if (static_cast<std::size_t>(found) < out.size()) {
            FillRecord(device, descriptor, choice.map->alternate_setting(),
                       out[static_cast<std::size_t>(found)]);
        }
        ++found;
    }
    return found;
}

}  // namespace velk::platform

#else  // no libusb in this build

namespace velk::platform {

int AttachUsb(int, int) {
    SetLastLinkError("this build of velk has no USB support (libusb-1.0 was not found)");
    return 0;
}

int ListUsbPlayers(std::span<velk_usb_device>) {
    SetLastLinkError("this build of velk has no USB support (libusb-1.0 was not found)");
    return -1;
}

}  // namespace velk::platform

#endif
