#include "media/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "media/address.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"

namespace velk {
namespace {

constexpr int kBitmapBits = kBitmapBytes * 8;
constexpr std::uint8_t kFullByte = 0xFF;

// Where the last search stopped: every byte of the primary copy below full_bytes was
// 0xFF then. Valid only for the total blocks it was taken with; a cleared bit lowers
// it. Two bytes of the prefix are checked on every use, which catches a wholesale
// replaced or cleared image without a rescan.
struct SearchHint {
    int full_bytes = 0;
    int total_blocks = -1;
};

SearchHint& Hint() {
    static SearchHint hint;
    return hint;
}

std::uint8_t* Primary() {
    return Media().system_block.data() + sysblk::kBitmapPrimary;
}
std::uint8_t* Second() {
    return Media().system_block.data() + sysblk::kBitmapSecond;
}

int BitmapBytesInUse() {
    return (BitmapBlocks() + 7) / 8;
}

int SearchStart(const std::uint8_t* bits, int bytes) {
    const SearchHint& h = Hint();
    if (h.total_blocks != Media().total_blocks || h.full_bytes <= 0 || h.full_bytes > bytes)
        return 0;
    if (bits[0] != kFullByte || bits[h.full_bytes - 1] != kFullByte) return 0;
    return h.full_bytes;
}

}  // namespace

int BitmapBlocks() {
    return std::clamp(Media().total_blocks, 0, kBitmapBits);
}

void DropFreeBlockHint() {
    Hint() = SearchHint{};
}

int FindFreeBlock() {
    const std::uint8_t* bits = Primary();
    const int bytes = BitmapBytesInUse();
    int at = SearchStart(bits, bytes);
    while (at < bytes && bits[at] == kFullByte) ++at;
    Hint() = SearchHint{at, Media().total_blocks};
    if (at == bytes) return -1;

    const int g = at * 8 + std::countr_one(bits[at]);
    // Clear bits at T or above belong to no block.
    if (g >= BitmapBlocks()) return -1;
    return AddressOfGlobalIndex(g);
}

void MarkBlock(int address, int mode) {
    const int g = GlobalIndexOf(address);
    if (g < 0 || g >= BitmapBlocks()) return;

    SystemBlockWritten(sysblk::kBitmapPrimary + g / 8, sysblk::kBitmapSecond + BitmapBytesInUse());
    std::uint8_t* primary = Primary();
    const auto mask = static_cast<std::uint8_t>(1u << (g % 8));
    // The free count follows the bit instead of being made again for every block marked.
    if (((primary[g / 8] & mask) != 0) != (mode == 1)) NoteBlockMarked(g, mode == 1);
    if (mode == 1) {
        primary[g / 8] = static_cast<std::uint8_t>(primary[g / 8] | mask);
    } else {
        primary[g / 8] = static_cast<std::uint8_t>(primary[g / 8] & ~mask);
        SearchHint& h = Hint();
        h.full_bytes = std::min(h.full_bytes, g / 8);
    }
    std::memcpy(Second(), primary, static_cast<std::size_t>(BitmapBytesInUse()));
}

int IsBlockUsed(int g) {
    if (g < 0 || g >= BitmapBlocks()) return 1;
    return (Primary()[g / 8] >> (g % 8)) & 1;
}

}  // namespace velk
