// The format's placement of the tables and its system block image, for the checker's
// rebuild of a lost system block: the same layout a format of this media would give.
#pragma once

#include <array>
#include <cstdint>

#include "device/status.h"
#include "media/media_state.h"

namespace velk {

// From the chip records and the bad-block table in the media state: places the FDT, FAT
// and third-list blocks as the format does and sets the three lists. false when chip 0
// has no room for them.
bool PlanFormatLayout();

// Assembles a system block from the media state: descriptors, lists, counter, bad-block
// table, the working bitmap (the reserved blocks' bits are set in it), scripts.
void AssembleSystemImage(std::array<std::uint8_t, kSystemBlockBytes>& image);

// Erases and writes block 0 (and block 1 on chips of 8 KB blocks) from the image; the
// first failure, after which nothing more is sent.
Status WriteSystemImage(const std::array<std::uint8_t, kSystemBlockBytes>& image);

}  // namespace velk
