// The system block: layout, load and write-back.
#pragma once

#include <cstdint>

namespace velk {

// Offsets of the system block's fields.
namespace sysblk {
inline constexpr int kDescriptorBytes = 64;       // chip descriptor i at 64 i
inline constexpr int kFdtBlockCount = 256;
inline constexpr int kFdtBlockCountAgain = 257;
inline constexpr int kFdtList = 272;
inline constexpr int kFatList = 336;
inline constexpr int kThirdList = 400;
inline constexpr int kSignature = 464;
inline constexpr int kFreeCounter = 482;          // word-swapped
inline constexpr int kConstantBytes = 502;
inline constexpr int kChipCount = 511;
inline constexpr int kBadBlockTable = 512;
inline constexpr int kBitmapPrimary = 1024;
inline constexpr int kBitmapSecond = 3072;
inline constexpr int kScript1 = 5120;
inline constexpr int kScript2 = 9216;
inline constexpr int kScript3 = 13312;
}  // namespace sysblk

// Offsets within a chip descriptor.
namespace chipdesc {
inline constexpr int kMakerCode = 0;
inline constexpr int kDeviceCode = 1;
inline constexpr int kMakerText = 2;    // 16
inline constexpr int kSecondText = 18;  // 8
inline constexpr int kMegabytesText = 26;  // 4
inline constexpr int kBlocksText = 30;     // 4
inline constexpr int kPagesText = 34;      // 2
inline constexpr int kPageBytesText = 36;  // 3
inline constexpr int kMegabytesBe = 39;    // 16-bit big-endian
}  // namespace chipdesc

inline constexpr char kSignature[16] = {'T', 'a', 'l', 'v', 'o', 'r', 'i', 'n',
                                        ' ', 'C', 'o', '.', ' ', 'L', 't', 'd'};
inline constexpr std::uint8_t kConstantBytes[9] = {0x0A, 0xAE, 0x0F, 0x12, 0xB2,
                                                   0x0E, 0x1A, 0xCE, 0x0A};

// Chip count from byte 511 (1 or more), or -1 when it is 0.
int Read_Flash_Info();
void StoreSystemBlock();
void CommitSystemBlock();
void EraseReservedBlocks();
void StoreFreeCounter();
std::int32_t RoundUpToBlocks(std::int32_t size);

// Free-space counter encoding (bytes 482..485), shared with the format.
void EncodeFreeCounter(std::uint8_t* image, std::int32_t counter);
std::int32_t DecodeFreeCounter(const std::uint8_t* image);

}  // namespace velk
