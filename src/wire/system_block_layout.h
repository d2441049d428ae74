// The system block's layout: where each field of block 0 of chip 0 lies, what a chip
// descriptor holds, and the bytes the format writes. The library, the checker and the
// command line all read the block by these offsets; every byte not named is 0 as the
// format writes it.
#pragma once

#include <cstdint>

namespace velk {

inline constexpr int kListSlots = 32;  // slots of each table block list
inline constexpr std::uint16_t kListEnd = 0xFFFF;
inline constexpr int kBitmapBytes = 2048;
inline constexpr int kBadBlockTableBytes = 512;

// Offsets of the system block's fields.
namespace sysblk {
inline constexpr int kDescriptorBytes = 64;  // chip descriptor i at 64 i
inline constexpr int kFdtBlockCount = 256;
inline constexpr int kFdtBlockCountAgain = 257;
inline constexpr int kFdtList = 272;  // 32 x LE16 BlockAddress
inline constexpr int kFatList = 336;
inline constexpr int kThirdList = 400;
inline constexpr int kSignature = 464;      // 16 bytes, no terminator
inline constexpr int kFreeCounter = 482;    // word-swapped, see EncodeFreeCounter
inline constexpr int kConstantBytes = 502;  // 9 bytes
inline constexpr int kChipCount = 511;
inline constexpr int kBadBlockTable = 512;   // 256 x LE16, 0xFFFF ends it
inline constexpr int kBitmapPrimary = 1024;  // 2048 bytes
inline constexpr int kBitmapSecond = 3072;   // 2048 bytes
inline constexpr int kScript1 = 5120;
inline constexpr int kScript2 = 9216;
inline constexpr int kScript3 = 13312;
}  // namespace sysblk

// Offsets within a chip descriptor.
namespace chipdesc {
inline constexpr int kMakerCode = 0;
inline constexpr int kDeviceCode = 1;
inline constexpr int kMakerText = 2;       // 16
inline constexpr int kSecondText = 18;     // 8
inline constexpr int kMegabytesText = 26;  // 4, decimal ASCII, NUL-padded
inline constexpr int kBlocksText = 30;     // 4
inline constexpr int kPagesText = 34;      // 2
inline constexpr int kPageBytesText = 36;  // 3
inline constexpr int kMegabytesBe = 39;    // 16-bit big-endian
}  // namespace chipdesc

inline constexpr char kSignature[16] = {'T', 'a', 'l', 'v', 'o', 'r', 'i', 'n',
                                        ' ', 'C', 'o', '.', ' ', 'L', 't', 'd'};
inline constexpr std::uint8_t kConstantBytes[9] = {0x0A, 0xAE, 0x0F, 0x12, 0xB2,
                                                   0x0E, 0x1A, 0xCE, 0x0A};

}  // namespace velk
