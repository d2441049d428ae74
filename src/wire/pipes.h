// The three pipes of the link. Every byte between the host and the player moves on one
// of them: one 64-byte token per command, block data after a write setup, and the
// replies and page data coming back.
#pragma once

namespace velk {

// Player to host: command replies and page data.
inline constexpr int kPipeDataIn = 0;
// Host to player: block data for a pending write setup, one page per transfer.
inline constexpr int kPipeDataOut = 1;
// Host to player: command tokens.
inline constexpr int kPipeCommand = 3;

}  // namespace velk
