// The fuzz input of the token parser: a sequence of pipe transfers and faults, as a
// host (a well-behaved or a hostile one) would make them.
//
//   0 pipe len16 data...   bulk write on pipe of len bytes (at most 16384)
//   1 pipe len16           bulk read on pipe into a buffer of len bytes
//   2                      a 1 ms pause
//   3 n                    cut the power after n more flash operations
//   4                      power back on
//   5 op addr32 len32 chip16  a well-formed token on the command pipe
#pragma once

#include <cstdint>
#include <vector>

namespace velk::fuzz::token_ops {

inline constexpr std::uint8_t kWrite = 0;
inline constexpr std::uint8_t kRead = 1;
inline constexpr std::uint8_t kSleep = 2;
inline constexpr std::uint8_t kCutPower = 3;
inline constexpr std::uint8_t kRestorePower = 4;
inline constexpr std::uint8_t kToken = 5;
inline constexpr std::uint8_t kOpCount = 6;
inline constexpr std::size_t kMaxTransfer = 16384;

}  // namespace velk::fuzz::token_ops
