#include <cstring>

#include "device/primitives.h"
#include "media/identify.h"

namespace velk {

Status FlashBlockRead(int address, std::uint8_t* dest) {
    // The player may have been swapped since the last call; its own answer decides
    // the geometry the pages are read with.
    Status status = Read_Flash_Card_Id() == VELK_CHIPS_FOUND ? Status::Ok : Status::NoChips;

    // Every page is asked for even after a failure, so that the traffic of a block read
    // is the same whatever the player answers; the first failure is what it reports.
    const int chip = ChipOf(address);
    const int pages = BlockPagesOf(address);
    const int first_page = BlockOf(address) * pages;
    for (int i = 0; i < pages; ++i) {
        // Each page lands in place, cleared first: a page that does not arrive reads as zeros.
        std::uint8_t* page = dest + static_cast<std::ptrdiff_t>(i) * kPageBytes;
        std::memset(page, 0, kPageBytes);
        const Status read = ReadPages(chip, first_page + i, page, kPageBytes);
        if (status == Status::Ok) status = read;
    }
    return status;
}

}  // namespace velk
