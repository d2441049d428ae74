/*
 * Runs a batch of bulk transfers through libusb's asynchronous interface. Submit gives each
 * transfer a slot and returns at once; OnComplete runs later, while HandleEventsWhile lets libusb
 * handle events, and stores the outcome and byte count in the slot's piece. The same callback
 * cancels transfers that have lost their purpose. Until that callback has run, libusb holds
 * pointers to the slot and its buffer, so Wait has to come before Clear.
 */
#include "platform/posix/usb_transfers.h"

#if defined(VELK_HAVE_LIBUSB)

#include <algorithm>
#include <climits>

namespace velk::platform::usb {

// The slot's address is the callback's user data, so the deque holds it through a unique_ptr and
// it cannot be copied: the deque may grow or shrink while libusb points here.
struct TransferSet::Slot {
    TransferSet* set = nullptr;
    std::size_t index = 0;
    std::uint8_t endpoint = 0;
    libusb_transfer* transfer = nullptr;
    std::vector<std::uint8_t> own;  // the bytes, when the set keeps its own copy
    bool in_flight = false;
    // A cancel has been asked for; in_flight stays true until the callback confirms the end.
    bool cancelling = false;
    Piece piece;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // libusb forbids freeing a transfer that is still in flight, so a submitted slot may die only
    // after its callback. The pointer is null when no transfer was allocated.
    ~Slot() {
        if (transfer != nullptr) libusb_free_transfer(transfer);
    }
};

namespace {

Outcome OutcomeOfStatus(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return Outcome::Completed;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return Outcome::TimedOut;
        case LIBUSB_TRANSFER_STALL:
            return Outcome::Stalled;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return Outcome::NoDevice;
        case LIBUSB_TRANSFER_OVERFLOW:
            return Outcome::Overflow;
        case LIBUSB_TRANSFER_CANCELLED:
            return Outcome::Cancelled;
        case LIBUSB_TRANSFER_ERROR:
            return Outcome::Failed;
    }
    return Outcome::Failed;
}

// For errors of the submission itself, where no callback will follow; LIBUSB_ERROR_PIPE is
// libusb's code for a halted endpoint.
Outcome OutcomeOfError(int error) {
    switch (error) {
        case LIBUSB_ERROR_NO_DEVICE:
            return Outcome::NoDevice;
        case LIBUSB_ERROR_PIPE:
            return Outcome::Stalled;
        case LIBUSB_ERROR_TIMEOUT:
            return Outcome::TimedOut;
        case LIBUSB_ERROR_OVERFLOW:
            return Outcome::Overflow;
        default:
            return Outcome::Failed;
    }
}

}  // namespace

TransferSet::TransferSet(libusb_context* context, libusb_device_handle* handle, unsigned timeout_ms)
    : context_(context), handle_(handle), timeout_ms_(timeout_ms) {}

// Cancelling only asks; the wait lets the callbacks run while the slots they write to still exist.
TransferSet::~TransferSet() {
    CancelFrom(0);
    Wait();
}

bool TransferSet::Submit(std::uint8_t endpoint, std::span<std::uint8_t> data, bool copy) {
    auto slot = std::make_unique<Slot>();
    slot->set = this;
    // Counted since the set began, not by position in the deque: with 3 dropped and 2 held, the
    // next index is 5.
    slot->index = dropped_ + slots_.size();
    slot->endpoint = endpoint;
    slot->piece.asked = data.size();
    Slot& s = *slot;
    // Stored before the submission, so a refused transfer still has a piece to report. The
    // reference s stays valid because only the pointer moves.
    slots_.push_back(std::move(slot));

    std::uint8_t* bytes = data.data();
    if (copy) {
        s.own.assign(data.begin(), data.end());
        bytes = s.own.data();
    }
    // Stands for both ways to have no transfer: a size beyond libusb's int length, or a failed
    // allocation. Either ends as Outcome::Failed.
    int r = LIBUSB_ERROR_NO_MEM;
    if (data.size() <= static_cast<std::size_t>(INT_MAX)) s.transfer = libusb_alloc_transfer(0);
    if (s.transfer != nullptr) {
        libusb_fill_bulk_transfer(s.transfer, handle_, endpoint, bytes,
                                  static_cast<int>(data.size()), &TransferSet::OnComplete, &s,
                                  timeout_ms_);
        r = libusb_submit_transfer(s.transfer);
    }
    if (r == 0) {
        s.in_flight = true;
        return true;
    }
    s.piece.outcome = OutcomeOfError(r);
    // Nothing after a refused transfer can make sense to the player: stop what is in
    // flight now (an unplugged device fails at once, it does not wait out the timeout).
    CancelFrom(0);
    return false;
}

void TransferSet::OnComplete(libusb_transfer* transfer) {
    Slot& s = *static_cast<Slot*>(transfer->user_data);
    // Cleared before any CancelFrom below, which then skips this slot.
    s.in_flight = false;
    s.piece.outcome = OutcomeOfStatus(transfer->status);
    // Kept for failed and cancelled transfers too: Judge needs it to recognise one that had moved
    // all its bytes before the cancel took hold.
    s.piece.moved =
        transfer->actual_length > 0 ? static_cast<std::size_t>(transfer->actual_length) : 0;
    // A failure ends the whole call; a short transfer ends only what was to follow it.
    if (s.piece.outcome != Outcome::Completed) {
        s.set->CancelFrom(0);
    } else if (s.piece.moved < s.piece.asked) {
        s.set->CancelFrom(s.index + 1);
    }
}

void TransferSet::CancelFrom(std::size_t first) {
    // Turns an index into a deque position: first 5 with 3 dropped starts at 2. An index already
    // dropped starts at 0, which also keeps the unsigned subtraction from wrapping.
    for (std::size_t i = first > dropped_ ? first - dropped_ : 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        if (!s.in_flight || s.cancelling) continue;
        s.cancelling = true;
        // Already completing when it fails: its completion still comes and is counted.
        libusb_cancel_transfer(s.transfer);
    }
}

void TransferSet::Wait() {
    HandleEventsWhile([this] { return InFlight() > 0; });
}

// limit must be at least 1: no count is below 0, so the wait would not end.
void TransferSet::WaitUntilFewerThan(std::size_t limit) {
    HandleEventsWhile([this, limit] { return InFlight() >= limit; });
}

std::size_t TransferSet::InFlight() const {
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->in_flight; }));
}

bool TransferSet::AnyEndedBadly() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const auto& s) {
        // A transfer in flight is left out because its piece still holds the initial values, with
        // nothing moved.
        return !s->in_flight &&
               (s->piece.outcome != Outcome::Completed || s->piece.moved < s->piece.asked);
    });
}

// Stops at the first transfer that is in flight, failed or short, so that one and all after it
// keep their pieces for the verdict.
std::size_t TransferSet::DropCompleted(std::size_t count) {
    std::size_t done = 0;
    while (done < count && !slots_.empty()) {
        const Slot& s = *slots_.front();
        if (s.in_flight || s.piece.outcome != Outcome::Completed || s.piece.moved < s.piece.asked)
            break;
        slots_.pop_front();
        ++dropped_;
        ++done;
    }
    return done;
}

void TransferSet::HandleEventsWhile(const std::function<bool()>& waiting) {
    while (waiting()) {
        timeval tv{1, 0};
        // The second bounds one round of event handling, not the transfers; the loop then checks
        // its condition again.
        const int r = libusb_handle_events_timeout_completed(context_, &tv, nullptr);
        // As libusb's own synchronous calls do: when events cannot be handled, cancel,
        // and go on handling until every transfer has come back.
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) CancelFrom(0);
    }
}

std::vector<std::uint8_t> TransferSet::StalledEndpoints() const {
    std::vector<std::uint8_t> endpoints;
    for (const auto& s : slots_) {
        if (s->piece.outcome == Outcome::Stalled &&
            std::find(endpoints.begin(), endpoints.end(), s->endpoint) == endpoints.end()) {
            endpoints.push_back(s->endpoint);
        }
    }
    return endpoints;
}

// Dropped transfers are not among these, so a token count passed to Judge along with them must
// leave those out.
std::vector<Piece> TransferSet::Pieces() const {
    std::vector<Piece> pieces;
    pieces.reserve(slots_.size());
    for (const auto& s : slots_) pieces.push_back(s->piece);
    return pieces;
}

void TransferSet::Clear() {
    slots_.clear();
    dropped_ = 0;
}

}  // namespace velk::platform::usb

#endif
