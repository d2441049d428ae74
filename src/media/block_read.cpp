#include <array>
#include <cstring>

#include "device/primitives.h"
#include "media/identify.h"

namespace velk {

void FlashBlockRead(int address, std::uint8_t* dest) {
    // The player may have been swapped since the last call; its own answer decides
    // the geometry the pages are read with.
    Read_Flash_Card_Id();

    const int chip = ChipOf(address);
    const int pages = BlockPagesOf(address);
    const int first_page = BlockOf(address) * pages;
    std::array<std::uint8_t, kPageBytes> page{};
    for (int i = 0; i < pages; ++i) {
        page.fill(0);
        FlashRead(chip, first_page + i, page.data(), kPageBytes);
        std::memcpy(dest + static_cast<std::ptrdiff_t>(i) * kPageBytes, page.data(), kPageBytes);
    }
}

}  // namespace velk
