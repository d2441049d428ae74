/*
 * Writes repaired images back to flash through RewriteBlock, padding short data with zeros to a
 * full buffer. WriteSpread lays a table over its blocks just as the scan's ReadSpread joined them,
 * so a later check reads back the same bytes.
 */
#include "check/repair_writes.h"

#include <algorithm>

#include "device/primitives.h"
#include "media/system_block.h"
#include "platform/platform.h"

namespace velk::check {

Status WriteSpread(const Geometry& geometry, const std::vector<int>& list,
                   const std::vector<std::uint8_t>& bytes) {
    const auto block_bytes = static_cast<std::size_t>(geometry.BlockBytes0());
    std::array<std::uint8_t, kMaxBlockBytes> buffer{};
    for (std::size_t i = 0; i < list.size(); ++i) {
        buffer.fill(0);
        const std::size_t from = i * block_bytes;
        // Blocks past the end of bytes are still written, as zeros. With blocks of 16384 bytes and
        // 20000 bytes of data, the second block gets 3616 bytes and zeros after them.
        if (from < bytes.size()) {
            const std::size_t n = std::min(block_bytes, bytes.size() - from);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), n, buffer.begin());
        }
        if (const Status s = RewriteBlock(list[i], buffer.data()); s != Status::Ok) return s;
    }
    return Status::Ok;
}

Status WriteTableBlock(const Geometry& /*geometry*/, int block,
                       const std::vector<std::uint8_t>& bytes) {
    std::array<std::uint8_t, kMaxBlockBytes> buffer{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), buffer.size()), buffer.begin());
    return RewriteBlock(block, buffer.data());
}

Status WriteSystemBlock(const Geometry& /*geometry*/,
                        const std::array<std::uint8_t, kSystemBlockBytes>& image) {
    return RewriteBlock(0, image.data());
}

Status ResetTablesAfterCheck() {
    // Set before the load and whatever the load returns.
    Media().current_dir = 0;
    return LoadSystemBlock();
}

}  // namespace velk::check
