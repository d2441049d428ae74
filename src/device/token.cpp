/*
 * Builds a command token from a zero-filled array, so bytes that no field covers go out as 0, with
 * multi-byte fields stored little-endian.
 */
#include "device/byte_order.h"
#include "device/primitives.h"

namespace velk {

CommandToken MakeToken(Opcode opcode, std::uint32_t address, std::uint32_t length,
                       std::uint16_t chip) {
    CommandToken t{};
    t[token::kOpcode] = static_cast<std::uint8_t>(opcode);
    t[token::kConstant] = 1;
    StoreLe32(t, token::kAddress, address);
    StoreLe32(t, token::kLength, length);
    StoreLe16(t, token::kChip, chip);
    return t;
}

}  // namespace velk
