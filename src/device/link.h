// The one open link to the player and the bulk transfer every byte goes through.
#pragma once

#include <cstdint>
#include <span>

namespace velk {

inline constexpr int kPipeDataIn = 0;
inline constexpr int kPipeDataOut = 1;
inline constexpr int kPipeCommand = 3;

enum class Direction { Write = 0, Read = 1 };

// 1 when the link is open (up to 999 attempts), 0 when it could not be opened.
int hOpenDevice();
// 1 when the platform closed the handle, else 0. The handle keeps its value.
int hCloseDevice();

// 1 success, 0 failure. A write of length 0 or less succeeds at once without
// touching bytes_returned. buffer must hold at least length bytes.
int BulkTransfer(std::uint8_t* buffer, int length, int pipe, std::uint32_t& bytes_returned,
                 Direction direction);

}  // namespace velk
