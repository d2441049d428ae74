// The raw flash primitives.
//
// Each command is one token on the command pipe (its layout is the wire layer's,
// wire/token.h); data follows on the data-out pipe or comes back on the data-in pipe,
// 512 bytes a page. The primitives keep no state; whole-block writes take the geometry
// from the chip records. No block a caller's buffer is asked to hold is larger than
// kMaxPagesPerBlock pages.
#pragma once

#include <cstdint>
#include <span>

#include "device/status.h"
#include "wire/geometry.h"
#include "wire/token.h"

namespace velk {

// ---- The raw commands, with the results the exports document. They report what the
// driver said and go on: FlashBlockWrite sends every page whatever the transfers before
// it did. The library itself uses the checked steps further down.

// -1 when the token could not be sent, otherwise the count of the 512-byte reply.
int ReadFlashID(std::span<std::uint8_t, kReplyBytes> reply);
// As ReadFlashID, with the player's 1 ms pause between the token and the reply.
int Check_Bad_Block_Flash(std::span<std::uint8_t, kReplyBytes> table);
// Announces length bytes for the block at address. 1 sent, 0 not.
int FillCommandToken(int address, int length);
// One bulk write on the data-out pipe. 0 when it succeeded (or length <= 0),
// otherwise the count the driver reported for the failed transfer.
int FlashFastWrite(const std::uint8_t* data, int length);
// Reads length bytes from page on chip into buffer (which holds length bytes).
// -1 when the token could not be sent, otherwise the count of the data transfer.
int FlashRead(int chip, int page, std::uint8_t* buffer, int length);
// 1 sent, 0 not.
int FlashErase(int address);
// Writes the block at address from data (the chip's pages per block x 512 bytes,
// never more than kMaxPagesPerBlock pages). Returns the pages sent; the block must
// have been erased if it held data.
int FlashBlockWrite(int address, const std::uint8_t* data);

// ---- The checked steps the library reads, erases and writes with.

// As FlashRead: Ok when the driver completed the read with all length bytes,
// TokenRefused, or TransferFailed (which drops a held identification, see LinkMode).
Status ReadPages(int chip, int page, std::uint8_t* buffer, int length);

// Ok, or TokenRefused.
Status EraseBlock(int address);
// As FlashBlockWrite, but a failure stops the block: TokenRefused when the write setup
// was not taken, TransferFailed when a page transfer failed or moved another count than
// 512 (pages sent after a lost one would be programmed one page early). In the fast link
// mode the pages go as one transfer of the whole block, which must move all of it. A chip without
// usable geometry sends nothing and is Ok, as the raw command has it.
Status WriteBlock(int address, const std::uint8_t* data);
// EraseBlock, a 1 ms pause, WriteBlock, a 1 ms pause: how a block that held data is
// written again (the tables, the format's table blocks, the checker's repairs). Nothing
// is written over a block whose erase failed: programming only clears bits.
Status RewriteBlock(int address, const std::uint8_t* data);

// Pages per block of the chip of address, or 0 when its record holds no usable
// geometry: nothing is read or written for such a chip, so a damaged record can
// never send a block operation past the caller's buffer.
int BlockPagesOf(int address);

}  // namespace velk
