// The three register scripts the format stores in the system block for the player's
// firmware. The library never interprets them; it only has to hand the firmware the
// exact framing it expects:
//
//   opening   (0x3A,0x01) (0x2A,0x04) (0x28,0x00) (0x29,0x00) (0x20..0x27, 0x00)
//   bank 4    (0x28,a) for a = 1..255, each followed by the data registers that change
//   bank 1    (0x2A,0x01) (0x28,0x00) ..., addresses 0 up to the script's last one
//   closing   (0x2A,0x08) (0x10,0x01) (0x3A,0x00), then the script's trailer pairs
//
// Between two address writes only the data registers 0x20..0x27 whose value changes
// are written, each at most once; 0x29 is written once, in the opening.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velk {

inline constexpr std::uint8_t kScriptEnableRegister = 0x3A;
inline constexpr std::uint8_t kScriptBankRegister = 0x2A;
inline constexpr std::uint8_t kScriptAddressRegister = 0x28;
inline constexpr std::uint8_t kScriptAddressHighRegister = 0x29;
inline constexpr std::uint8_t kScriptFirstDataRegister = 0x20;
inline constexpr int kScriptDataRegisters = 8;
inline constexpr std::uint8_t kScriptCloseRegister = 0x10;

inline constexpr std::uint8_t kScriptFirstBank = 4;
inline constexpr std::uint8_t kScriptSecondBank = 1;
inline constexpr std::uint8_t kScriptClosingBank = 8;

struct RegisterPair {
    std::uint8_t reg;
    std::uint8_t value;
};

// Pairs script 1 carries after its closing.
inline constexpr std::array<RegisterPair, 9> kScript1Trailer{{
    {0x64, 0x3A},
    {0x65, 0xBB},
    {0x08, 0x3A},
    {0x09, 0xBB},
    {0x50, 0x10},
    {0x52, 0x67},
    {0x51, 0x77},
    {0x05, 0xA1},
    {0x18, 0x04},
}};

inline constexpr int kRegisterScriptCount = 3;

// Where each script lives and what it holds.
struct RegisterScriptShape {
    int image_offset;     // in the system block
    int bytes;            // two per pair
    int bank1_addresses;  // bank 4 always carries 256
    std::span<const RegisterPair> trailer;
};

inline constexpr std::array<RegisterScriptShape, kRegisterScriptCount> kRegisterScriptShapes{{
    {5120, 4014, 256, kScript1Trailer},
    {9216, 3762, 256, {}},
    {13312, 2766, 176, {}},
}};

// The bytes of script index (0..2), exactly kRegisterScriptShapes[index].bytes long.
std::span<const std::uint8_t> RegisterScript(int index);

}  // namespace velk
