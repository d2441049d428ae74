// Command tokens and the raw flash primitives (the exported ones and the token).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velk {

inline constexpr int kTokenBytes = 64;
inline constexpr int kReplyBytes = 512;

enum class Opcode : std::uint8_t {
    WriteSetup = 0,
    Read = 1,
    ReadId = 2,
    Erase = 3,
    BadBlockQuery = 4,
};

// Offsets of the command token's fields (little-endian).
namespace token {
inline constexpr int kOpcode = 0;
inline constexpr int kConstant = 1;  // always 1
inline constexpr int kAddress = 2;   // 32 bits
inline constexpr int kLength = 6;    // 32 bits
inline constexpr int kChip = 11;     // 16 bits, read only
}  // namespace token

using CommandToken = std::array<std::uint8_t, kTokenBytes>;

CommandToken MakeToken(Opcode opcode, std::uint32_t address, std::uint32_t length,
                       std::uint16_t chip);

// Results as the exports document them (velk.h).
int ReadFlashID(std::span<std::uint8_t, kReplyBytes> reply);
int Check_Bad_Block_Flash(std::span<std::uint8_t, kReplyBytes> table);
int FillCommandToken(int address, int length);
int FlashFastWrite(const std::uint8_t* data, int length);
int FlashRead(int chip, int page, std::uint8_t* buffer, int length);
int FlashErase(int address);
// data holds the chip's pages per block x 512 bytes. Returns the pages sent.
int FlashBlockWrite(int address, const std::uint8_t* data);

}  // namespace velk
