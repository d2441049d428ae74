// The system block: layout, load and write-back.
//
// A 16384-byte image of block 0 of chip 0 (blocks 0 and 1 on chips with 8192-byte
// blocks, where the load and the write-back move block 0 only). The byte offsets
// below are the whole layout; every byte not named is 0 as the format writes it.
#pragma once

#include <cstdint>

#include "device/status.h"

namespace velk {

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

// Loads block 0 into the media state; the chip count from byte 511 (1 to 4) is then in
// the space record. NoSystemBlock when byte 511 is 0, or above 4 (an erased block reads
// 255); NoChips, TokenRefused or TransferFailed when block 0 could not be read whole.
// After any failure the chip count is 0, so nothing is addressed by a half-read block.
// Without the signature the block lists and the bad-block table stay all zero. Table
// block lists are bounded: an entry that is not a block of chip 0 ends its list and
// reads as 0xFFFF.
Status LoadSystemBlock();
// The exported load: the chip count, or -1 when LoadSystemBlock failed.
int Read_Flash_Info();
// Erases block 0 and writes it again from the image. The first failure, after which
// nothing more is sent.
Status StoreSystemBlock();
// As StoreSystemBlock, also erasing the reserved blocks and storing the counter.
Status CommitSystemBlock();
// Erases the last two blocks of the last chip. Ok also when there is no last chip to
// name (nothing is sent then).
Status EraseReservedBlocks();
// Writes the free-space counter of the space record into the image.
void StoreFreeCounter();
// size rounded up to whole blocks of chip 0 (0 stays 0; a negative size gives 0).
std::int32_t RoundUpToBlocks(std::int32_t size);

// Free-space counter encoding (image bytes 482..485), shared with the format.
void EncodeFreeCounter(std::uint8_t* image, std::int32_t counter);
std::int32_t DecodeFreeCounter(const std::uint8_t* image);

}  // namespace velk
