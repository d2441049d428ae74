// Chip identification and the counts derived from the chips. The geometry table
// itself is the wire layer's (wire/geometry.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "device/status.h"
#include "media/address.h"
#include "media/media_state.h"
#include "wire/geometry.h"

namespace velk {

// Copies the row of chip_type into the record and derives its block bytes.
void ApplyGeometry(ChipInfo& chip, int chip_type);

// Sets the FDT block count, FAT block count and FAT bytes from the FDT pages and
// half pages summed over the typed chips, in units of chip 0's blocks.
void SetTableCounts(int fdt_pages, int half_pages);

// 1 when the player reported at least one chip, -1 when none (or no answer). A reply
// naming more than four chips identifies the first four. In the fast link mode a whole
// reply that found chips is kept for IdentifyChips.
int Read_Flash_Card_Id();

// The identification a block read starts with: Read_Flash_Card_Id, or in the fast link
// mode the kept reply applied again while the link holds one. Ok, or NoChips.
Status IdentifyChips();

// Reads the whole block at address into dest (the chip's pages per block x 512
// bytes, at most 16384), re-identifying the chips first (IdentifyChips): page by page,
// or in the fast link mode as one read of the whole block. Pages that do not arrive
// read as zeros; a chip without usable geometry reads nothing. Ok when the player
// answered the identification and delivered every page whole; otherwise the first
// failure: NoChips, TokenRefused or TransferFailed.
Status FlashBlockRead(int address, std::uint8_t* dest);

}  // namespace velk
