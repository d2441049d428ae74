// Bulk transfers handed to libusb without waiting for each, and waited for together.
//
// A set keeps the transfers it has submitted, in order, until Wait has seen every one of
// them complete: a buffer given to a transfer must outlive it, so nothing is ever left
// in flight when the set is cleared or destroyed. When a transfer fails, the set cancels
// every other still in flight at once; when one completes short, those submitted after
// it. Either way none is left to wait for data that will not come (or for the timeout).
#pragma once

#if defined(VELK_HAVE_LIBUSB)

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/posix/usb_queue.h"

namespace velk::platform::usb {

class TransferSet {
  public:
    TransferSet(libusb_context* context, libusb_device_handle* handle, unsigned timeout_ms);
    ~TransferSet();
    TransferSet(const TransferSet&) = delete;
    TransferSet& operator=(const TransferSet&) = delete;

    // Submits a transfer of data on endpoint. With copy, the set keeps its own copy of
    // the bytes (an OUT transfer whose caller's buffer will not live until it completes);
    // otherwise data must stay valid until Wait returns. false when libusb refused it: its
    // piece then holds the outcome, and every transfer still in flight is cancelled.
    bool Submit(std::uint8_t endpoint, std::span<std::uint8_t> data, bool copy = false);

    // Returns once every submitted transfer has completed, was cancelled or timed out.
    void Wait();
    // Returns once fewer than limit transfers are in flight.
    void WaitUntilFewerThan(std::size_t limit);

    bool empty() const { return slots_.empty(); }
    std::size_t InFlight() const;
    // Whether a transfer that has come back failed or moved less than it asked.
    bool AnyEndedBadly() const;
    // Forgets the first transfers, at most count of them, as long as each has come back
    // complete; returns how many it forgot.
    std::size_t DropCompleted(std::size_t count);
    // The endpoints of the transfers that ended in a stall, each once.
    std::vector<std::uint8_t> StalledEndpoints() const;
    // The pieces, in the order submitted; only meaningful after Wait.
    std::vector<Piece> Pieces() const;
    // Forgets the transfers; only after Wait.
    void Clear();

    struct Slot;

  private:
    // Cancels the transfers from index first on (counted since the set began) that are
    // still in flight.
    void CancelFrom(std::size_t first);
    void HandleEventsWhile(const std::function<bool()>& waiting);
    static void OnComplete(libusb_transfer* transfer);

    libusb_context* context_;
    libusb_device_handle* handle_;
    unsigned timeout_ms_;
    std::deque<std::unique_ptr<Slot>> slots_;
    std::size_t dropped_ = 0;  // transfers forgotten from the front: the first slot's index
};

}  // namespace velk::platform::usb

#endif
