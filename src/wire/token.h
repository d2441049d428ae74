// The commands: one 64-byte token on the command pipe each, and the layout of the
// replies they ask for. Data of a write setup follows on the data-out pipe; replies and
// page data come back on the data-in pipe.
#pragma once

#include <array>
#include <cstdint>

#include "wire/block_address.h"
#include "wire/byte_order.h"

namespace velk {

inline constexpr int kTokenBytes = 64;
// The read-id and bad-block replies: one page.
inline constexpr int kReplyBytes = 512;

enum class Opcode : std::uint8_t {
    WriteSetup = 0,     // address: BlockAddress; length: the data bytes that follow
    Read = 1,           // address: page within chip; length: the bytes to read
    ReadId = 2,         // reply: chip count, then maker and device code per chip
    Erase = 3,          // address: BlockAddress
    BadBlockQuery = 4,  // reply: LE16 BlockAddress values, ended by 0xFFFF
};

// Offsets of the token's fields (little-endian). Bytes that hold no field for an
// opcode are sent as zero; the player ignores a token without the constant.
namespace token {
inline constexpr int kOpcode = 0;
inline constexpr int kConstant = 1;  // always 1
inline constexpr int kAddress = 2;   // 32 bits: BlockAddress, or page number for a read
inline constexpr int kLength = 6;    // 32 bits
inline constexpr int kChip = 11;     // 16 bits, read only
}  // namespace token

using CommandToken = std::array<std::uint8_t, kTokenBytes>;

constexpr CommandToken MakeToken(Opcode opcode, std::uint32_t address, std::uint32_t length,
                                 std::uint16_t chip = 0) {
    CommandToken t{};
    t[token::kOpcode] = static_cast<std::uint8_t>(opcode);
    t[token::kConstant] = 1;
    StoreLe32(t, token::kAddress, address);
    StoreLe32(t, token::kLength, length);
    StoreLe16(t, token::kChip, chip);
    return t;
}

// The read-id reply: the chip count, then the maker and device code of each chip. A
// count above kMaxChips names no more chips than the first four.
namespace read_id {
inline constexpr int kChipCount = 0;
constexpr int MakerAt(int chip) {
    return 1 + 2 * chip;
}
constexpr int DeviceAt(int chip) {
    return 2 + 2 * chip;
}
}  // namespace read_id

}  // namespace velk
