/*
 * Lays out a media on the player the test already holds open. FormatByHand identifies the chips,
 * builds the system block image, stores it and loads it back, so the shared Media() state comes
 * from flash. The Mark functions and LeaveOnlyFree change the bitmap in memory, then WriteBack
 * stores and reloads it. They therefore need a formatted media first.
 */
#include "hand_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "device/primitives.h"
#include "media/address.h"
#include "media/bitmap.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "wire/byte_order.h"

namespace velk::test {
namespace {

void WriteZeroBlock(int address) {
    static const std::array<std::uint8_t, kMaxBlockBytes> zeros{};
    FlashErase(address);
    FlashBlockWrite(address, zeros.data());
}

// An empty list still stores its end mark, so a list takes 2 * (size + 1) bytes from offset: three
// blocks take 8.
void StoreList(std::array<std::uint8_t, kSystemBlockBytes>& image, int offset,
               const std::vector<std::uint16_t>& blocks) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        StoreLe16(image, static_cast<std::size_t>(offset) + 2 * i, blocks[i]);
    }
    StoreLe16(image, static_cast<std::size_t>(offset) + 2 * blocks.size(), kListEnd);
}

// Sets the bit in both bitmap copies, so they agree. Block 10 is bit 2 of byte 1.
void SetBit(std::array<std::uint8_t, kSystemBlockBytes>& image, int g) {
    for (const int copy : {sysblk::kBitmapPrimary, sysblk::kBitmapSecond}) {
        image[static_cast<std::size_t>(copy + g / 8)] |= static_cast<std::uint8_t>(1u << (g % 8));
    }
}

void WriteBack() {
    EXPECT_EQ(StoreSystemBlock(), Status::Ok);
    Read_Flash_Info();
}

}  // namespace

void FormatByHand(const HandLayout& layout) {
    Read_Flash_Card_Id();
    const MediaState& m = Media();
    const int chips = ChipsPresent();
    const int system_blocks = m.chips[0].pages_per_block == 16 ? 2 : 1;

    HandLayout l = layout;
    // One counter serves both default lists: with one system block and four FDT blocks, those take
    // 1 to 4 and the FAT starts at 5.
    int next = system_blocks;
    if (l.fdt_blocks.empty()) {
        for (int i = 0; i < m.fdt_block_count; ++i)
            l.fdt_blocks.push_back(static_cast<std::uint16_t>(next++));
    }
    if (l.fat_blocks.empty()) {
        for (int i = 0; i < m.fat_block_count; ++i)
            l.fat_blocks.push_back(static_cast<std::uint16_t>(next++));
    }

    std::array<std::uint8_t, kSystemBlockBytes> image{};
    for (int c = 0; c < chips; ++c) {
        const ChipInfo& chip = m.chips[static_cast<std::size_t>(c)];
        const auto at = static_cast<std::size_t>(c * sysblk::kDescriptorBytes);
        image[at + chipdesc::kMakerCode] = chip.maker_code;
        image[at + chipdesc::kDeviceCode] = chip.device_code;
    }
    StoreList(image, sysblk::kFdtList, l.fdt_blocks);
    StoreList(image, sysblk::kFatList, l.fat_blocks);
    StoreList(image, sysblk::kThirdList, {});
    std::memcpy(image.data() + sysblk::kSignature, kSignature, sizeof kSignature);
    image[sysblk::kChipCount] = static_cast<std::uint8_t>(chips);
    StoreLe16(image, sysblk::kBadBlockTable, kListEnd);

    for (int b = 0; b < system_blocks; ++b) SetBit(image, b);
    for (const auto b : l.fdt_blocks) SetBit(image, GlobalIndexOf(b));
    for (const auto b : l.fat_blocks) SetBit(image, GlobalIndexOf(b));
    SetBit(image, m.total_blocks - 2);
    SetBit(image, m.total_blocks - 1);

    for (const auto b : l.fdt_blocks) WriteZeroBlock(b);
    for (const auto b : l.fat_blocks) WriteZeroBlock(b);
    Media().system_block = image;
    EXPECT_EQ(StoreSystemBlock(), Status::Ok);
    Read_Flash_Info();
    // Comes after the load, which would otherwise overwrite the test's capacity with its own.
    if (l.capacity > 0) Media().entry_capacity = l.capacity;
}

void MarkOnFlash(std::initializer_list<int> addresses, int mode) {
    for (const int a : addresses) MarkBlock(a, mode);
    WriteBack();
}

void MarkRangeOnFlash(int first, int last) {
    for (int a = first; a <= last; ++a) MarkBlock(a, 1);
    WriteBack();
}

// Marks everything first, then clears the named blocks; the other order would mark them again.
// System and table blocks are marked too.
void LeaveOnlyFree(const std::vector<int>& free_addresses) {
    for (int g = 0; g < Media().total_blocks; ++g) MarkBlock(AddressOfGlobalIndex(g), 1);
    for (const int a : free_addresses) MarkBlock(a, 0);
    WriteBack();
}

bool MarkedInMemory(int address) {
    return IsBlockUsed(GlobalIndexOf(address)) == 1;
}

}  // namespace velk::test
