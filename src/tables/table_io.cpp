#include "tables/table_io.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "device/primitives.h"
#include "media/identify.h"

namespace velk {

Status LoadTableBlocks(const TableBlocks& blocks, int block_bytes, std::span<std::uint8_t> image) {
    // Each block goes through a buffer of the largest block size: the read re-identifies
    // the chips first, so the size it writes is only known once it has run.
    std::array<std::uint8_t, kMaxBlockBytes> block{};
    const auto bytes = static_cast<std::size_t>(block_bytes);
    std::size_t filled = 0;
    for (int i = 0; i < blocks.count; ++i) {
        block.fill(0);
        const Status read =
            FlashBlockRead(blocks.blocks[static_cast<std::size_t>(i)], block.data());
        if (read != Status::Ok) {
            std::ranges::fill(image, std::uint8_t{0});
            return read;
        }
        std::memcpy(image.data() + filled, block.data(), bytes);
        filled += bytes;
    }
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(filled), image.end(), std::uint8_t{0});
    return Status::Ok;
}

Status StoreTableBlocks(const TableBlocks& blocks, int block_bytes,
                        std::span<const std::uint8_t> image) {
    const auto bytes = static_cast<std::size_t>(block_bytes);
    for (int i = 0; i < blocks.count; ++i) {
        const Status s = RewriteBlock(blocks.blocks[static_cast<std::size_t>(i)],
                                      image.data() + static_cast<std::size_t>(i) * bytes);
        if (s != Status::Ok) return s;
    }
    return Status::Ok;
}

}  // namespace velk
