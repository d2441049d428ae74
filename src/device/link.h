// The one open link to the player and the bulk transfer every byte goes through.
//
// The link is opened by name through the platform layer; what stands behind it (the
// player's USB driver, a simulated player, a test link) is the platform's business.
// The pipes are the wire layer's (wire/pipes.h).
#pragma once

#include <cstdint>

#include "wire/pipes.h"

namespace velk {

// Every open makes this many attempts before it gives up: the driver may still be
// settling just after the player was plugged in.
inline constexpr int kOpenAttempts = 999;

enum class Direction { Write = 0, Read = 1 };

// 1 when the link is open (after at most kOpenAttempts attempts), 0 when it could not
// be opened; the device handle then holds the invalid-handle value.
int hOpenDevice();
// 1 when the platform closed the handle, else 0 (also before any open). The handle
// keeps its value, so later transfers fail at the platform.
int hCloseDevice();

// One bulk transfer of length bytes on pipe. 1 when the driver completed it, 0 when it
// refused or failed it. A write of length 0 or less succeeds at once without reaching
// the driver and without touching bytes_returned; a read is never filtered by its
// length (a negative one asks for nothing). buffer holds at least length bytes; a
// write only reads it.
int BulkTransfer(std::uint8_t* buffer, int length, int pipe, std::uint32_t& bytes_returned,
                 Direction direction);
// The write direction alone, for data the caller holds read-only.
int BulkTransfer(const std::uint8_t* data, int length, int pipe, std::uint32_t& bytes_returned);

}  // namespace velk
