// The system block: load and write-back.
//
// A 16384-byte image of block 0 of chip 0 (blocks 0 and 1 on chips with 8192-byte
// blocks, where the load and the write-back move block 0 only). The layout is in
// wire/system_block_layout.h.
#pragma once

#include <cstdint>
#include <span>

#include "device/status.h"
#include "wire/system_block_layout.h"

namespace velk {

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

// A system block image (at least its first page) carries the media signature.
bool HasSignature(std::span<const std::uint8_t> image);

}  // namespace velk
