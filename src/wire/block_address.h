// BlockAddress: the 16-bit number that names a block in a token, a table block list, a
// chain run and the bad-block table alike. Bits 15..14 are the chip, 13..0 the block
// within it, so a player holds at most four chips of at most 16384 blocks.
#pragma once

namespace velk {

inline constexpr int kMaxChips = 4;

constexpr int ChipOf(int address) {
    return (address >> 14) & 3;
}
constexpr int BlockOf(int address) {
    return address & 0x3FFF;
}
constexpr int MakeAddress(int chip, int block) {
    return (chip << 14) | (block & 0x3FFF);
}

}  // namespace velk
