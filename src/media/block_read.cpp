#include <cstring>

#include "device/primitives.h"
#include "media/identify.h"
#include "media/media_state.h"

namespace velk {

Status FlashBlockRead(int address, std::uint8_t* dest) {
    // The player may have been swapped since the last call; its own answer decides
    // the geometry the pages are read with.
    Status status = IdentifyChips();

    const int chip = ChipOf(address);
    const int pages = BlockPagesOf(address);
    const int first_page = BlockOf(address) * pages;
    if (Media().link_mode.fast) {
        // What a short read leaves unfilled reads as zeros, as pages that never came.
        std::memset(dest, 0, static_cast<std::size_t>(pages) * kPageBytes);
        if (pages == 0) return status;
        const Status read = ReadPages(chip, first_page, dest, pages * kPageBytes);
        return status == Status::Ok ? read : status;
    }

    // Every page is asked for even after a failure, so that the traffic of a block read
    // is the same whatever the player answers; the first failure is what it reports.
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
