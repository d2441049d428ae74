#include "format/old_file_system.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "media/address.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "wire/byte_order.h"

namespace velk {
namespace {

using Image = std::array<std::uint8_t, kSystemBlockBytes>;
using ImageView = std::span<const std::uint8_t, kSystemBlockBytes>;

std::span<const std::uint8_t> Primary(ImageView image) {
    return image.subspan(sysblk::kBitmapPrimary, kBitmapBytes);
}

// The same chips in the same places: a descriptor per chip present with the codes just
// identified, and nothing where no chip is. Another geometry numbers its blocks otherwise.
bool ChipsMatch(ImageView image) {
    const int chips = ChipsPresent();
    if (image[sysblk::kChipCount] != chips) return false;
    for (int i = 0; i < kMaxChips; ++i) {
        const auto d = image.subspan(static_cast<std::size_t>(i * sysblk::kDescriptorBytes),
                                     sysblk::kDescriptorBytes);
        if (i >= chips) {
            if (std::any_of(d.begin(), d.end(), [](std::uint8_t b) { return b != 0; }))
                return false;
            continue;
        }
        const ChipInfo& chip = Media().chips[static_cast<std::size_t>(i)];
        if (d[chipdesc::kMakerCode] != chip.maker_code) return false;
        if (d[chipdesc::kDeviceCode] != chip.device_code) return false;
    }
    return true;
}

// Every change of the bitmap goes to both copies at once, and no bit past the media's
// last block is ever set.
bool BitmapsAgree(ImageView image) {
    const auto second = image.subspan(sysblk::kBitmapSecond, kBitmapBytes);
    if (!std::equal(second.begin(), second.end(), Primary(image).begin())) return false;
    for (int g = Media().total_blocks; g < kBitmapBits; ++g) {
        if (BitOf(Primary(image), g)) return false;
    }
    return true;
}

// A list as the format leaves it: count blocks of chip 0 past the system area, each
// marked used, then the end mark.
bool ListSound(ImageView image, int offset, int count) {
    const int system_blocks = SystemAreaBlocks(Media().chips[0].block_bytes);
    if (count < 1 || count >= kListSlots) return false;
    for (int slot = 0; slot <= count; ++slot) {
        const int block = LoadLe16(image, static_cast<std::size_t>(offset + 2 * slot));
        if (slot == count) return block == kListEnd;
        if (block < system_blocks || block >= Media().chips[0].blocks) return false;
        if (!BitOf(Primary(image), block)) return false;
    }
    return false;
}

bool ListsSound(ImageView image) {
    const MediaState& m = Media();
    return ListSound(image, sysblk::kFdtList, m.fdt_block_count) &&
           ListSound(image, sysblk::kFatList, m.fat_block_count) &&
           ListSound(image, sysblk::kThirdList, m.fat_block_count);
}

// The blocks every format marks and nothing frees: the system area's two, the reserved
// two at the end, the bad ones.
bool FixedBlocksMarked(ImageView image) {
    const int t = Media().total_blocks;
    for (const int g : {0, 1, t - 2, t - 1}) {
        if (!BitOf(Primary(image), g)) return false;
    }
    for (int i = 0; i < kBadBlockTableBytes / 2; ++i) {
        const int entry = LoadLe16(image, static_cast<std::size_t>(sysblk::kBadBlockTable + 2 * i));
        if (entry == kListEnd) break;
        const int g = GlobalIndexOf(entry);
        if (g >= 0 && !BitOf(Primary(image), g)) return false;
    }
    return true;
}

// The player's bad blocks have not changed since that file system was laid out.
bool SameBadBlocks(ImageView image) {
    const auto& table = Media().bad_block_table;
    return std::equal(table.begin(), table.end(), image.begin() + sysblk::kBadBlockTable);
}

int SmallestBlockBytes() {
    int smallest = Media().chips[0].block_bytes;
    for (int i = 1; i < ChipsPresent(); ++i) {
        smallest = std::min(smallest, Media().chips[static_cast<std::size_t>(i)].block_bytes);
    }
    return smallest;
}

// Whole blocks, and never more than a format of this media gives.
bool CounterPlausible(ImageView image, std::int32_t formatted_free_bytes) {
    const std::int32_t counter = DecodeFreeCounter(image.data());
    const int unit = SmallestBlockBytes();
    return unit > 0 && counter >= 0 && counter <= formatted_free_bytes && counter % unit == 0;
}

}  // namespace

std::optional<BlockBits> BlocksTheOldFileSystemUses(std::int32_t formatted_free_bytes) {
    const MediaState& m = Media();
    if (m.total_blocks < 8 || m.total_blocks > kBitmapBits) return std::nullopt;
    Image image{};
    if (FlashBlockRead(0, image.data()) != Status::Ok) return std::nullopt;
    const ImageView view(image);
    if (!HasSignature(view) || !ChipsMatch(view) || !SameBadBlocks(view)) return std::nullopt;
    if (!BitmapsAgree(view) || !ListsSound(view) || !FixedBlocksMarked(view)) return std::nullopt;
    if (!CounterPlausible(view, formatted_free_bytes)) return std::nullopt;
    BlockBits used{};
    std::copy_n(Primary(view).begin(), kBitmapBytes, used.begin());
    return used;
}

}  // namespace velk
