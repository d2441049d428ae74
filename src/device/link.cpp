/*
 * Keeps the one device handle in Media() and sends the bulk transfers to the platform on it.
 * hOpenDevice must succeed first, since both BulkTransfer overloads use whatever handle is stored.
 * Opening, closing and each failed transfer drop the held identification, so chip data learnt
 * earlier is not relied on after the link changed or faltered.
 */
#include "device/link.h"

#include <span>

#include "media/media_state.h"
#include "platform/platform.h"

namespace velk {

int hOpenDevice() {
    DropHeldIdentification();
    platform::Handle& handle = Media().device_handle;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        handle = platform::OpenLink(platform::kLinkName);
        if (handle != platform::kInvalidHandle) return VELK_LINK_DONE;
    }
    return VELK_LINK_FAILED;
}

int hCloseDevice() {
    DropHeldIdentification();
    const platform::Handle handle = Media().device_handle;
    // Closing the invalid value itself means nothing was ever opened; some platforms
    // would take it for a handle of their own and report success.
    if (handle == platform::kInvalidHandle) return VELK_LINK_FAILED;
    return platform::CloseLink(handle) ? VELK_LINK_DONE : VELK_LINK_FAILED;
}

int BulkTransfer(const std::uint8_t* data, int length, int pipe, std::uint32_t& bytes_returned) {
    // This must come before the cast below: a length of -1 would turn into the largest size_t and
    // describe a huge span.
    if (length <= 0) return 1;
    const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(length));
    if (platform::BulkWrite(Media().device_handle, pipe, bytes, bytes_returned)) return 1;
    DropHeldIdentification();
    return 0;
}

int BulkTransfer(std::uint8_t* buffer, int length, int pipe, std::uint32_t& bytes_returned,
                 Direction direction) {
    if (direction == Direction::Write) {
        return BulkTransfer(static_cast<const std::uint8_t*>(buffer), length, pipe, bytes_returned);
    }
    // A negative length is clamped to 0 for the same reason, and the read still goes to the
    // platform.
    const std::span<std::uint8_t> bytes(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
    if (platform::BulkRead(Media().device_handle, pipe, bytes, bytes_returned)) return 1;
    DropHeldIdentification();
    return 0;
}

}  // namespace velk
