// Random access to entries: the layout of a chain as a reader sees it, and byte
// ranges fetched one needed block at a time.
#include "fileops/read_range.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fileops/entries.h"
#include "fileops/names.h"
#include "media/bitmap.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"
#include "tables/fat.h"
#include "tables/fdt.h"

namespace velk {

namespace {

// One block of a chain and the bytes it gives a reader.
struct BlockPart {
    int address = 0;
    std::int64_t at = 0;     // where its bytes begin in what the reader sees
    std::int64_t bytes = 0;  // how many it gives
};

struct Layout {
    std::vector<BlockPart> parts;
    std::uint8_t kind = 0;
    int blocks = 0;
    std::int64_t allocated = 0;
    std::int64_t size = 0;
    bool pcm() const { return kind == fat::kKindPcm; }
};

// Every block the reader has just identified must have a geometry that fits a
// block buffer; damaged or foreign chips end the chain there, as for the reader.
int BlockBytesOf(int address) {
    const int pages = Media().chips[static_cast<std::size_t>(ChipOf(address))].pages_per_block;
    if (pages < 1 || pages * kPageBytes > kMaxBlockBytes) return 0;
    return pages * kPageBytes;
}

// The bytes a block gives, counted as the file reader counts them: plain data up
// to the remaining size; for a recording one 504-byte piece per page until the
// page count is used up, and always at least one piece.
std::int64_t BytesOfBlock(bool pcm, int block_bytes, std::int64_t remaining,
                          std::int64_t page_count) {
    if (!pcm) return std::clamp<std::int64_t>(remaining, 0, block_bytes);
    const std::int64_t pages = block_bytes / kPageBytes;
    const std::int64_t pieces =
        page_count <= 0 ? 1 : std::min(pages, (page_count + kPageBytes - 1) / kPageBytes);
    return pieces * kPcmPieceBytes;
}

Layout LayoutOf(const FdtRecord& record) {
    Layout layout;
    const int slot = FindChainSlot(record.start_block);
    if (slot < 0) return layout;  // the tables disagree: nothing to read
    layout.kind = ChainKind(slot);
    const bool directory = IsDirectory(record);
    std::int64_t remaining = directory ? 0 : record.size;
    WalkChain(slot, [&](int address) {
        const int block_bytes = BlockBytesOf(address);
        if (block_bytes == 0) return false;
        ++layout.blocks;
        layout.allocated += block_bytes;
        if (directory) return true;
        const std::int64_t bytes = BytesOfBlock(layout.pcm(), block_bytes, remaining, remaining);
        layout.parts.push_back({address, layout.size, bytes});
        layout.size += bytes;
        remaining -= block_bytes;
        return true;
    });
    return layout;
}

void Fill(velk_entry& out, const FdtRecord& record, const Layout& layout) {
    out = velk_entry{};
    const std::string_view name = RecordName(record);
    std::memcpy(out.name, name.data(), name.size());
    out.attribute = record.attribute;
    out.kind = layout.kind;
    out.write_time = record.write_time;
    out.stored_size = record.size;
    out.start_block = record.start_block;
    out.blocks = layout.blocks;
    out.allocated = layout.allocated;
    out.size = layout.size;
}

// Copies the bytes [from, from + out.size()) that the reader sees of one block.
void CopyFromBlock(std::span<const std::uint8_t> block, bool pcm, std::int64_t from,
                   std::span<std::uint8_t> out) {
    if (!pcm) {
        std::memcpy(out.data(), block.data() + from, out.size());
        return;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const std::int64_t v = from + static_cast<std::int64_t>(done);
        const std::int64_t page = v / kPcmPieceBytes;
        const std::int64_t within = v % kPcmPieceBytes;
        const std::size_t n =
            std::min(out.size() - done, static_cast<std::size_t>(kPcmPieceBytes - within));
        std::memcpy(out.data() + done, block.data() + page * kPageBytes + within, n);
        done += n;
    }
}

}  // namespace

int EntryInfo(std::string_view name, velk_entry& out) {
    if (name.empty()) return kRangeBadArgument;
    if (LoadCurrentTablesToRead() != Status::Ok) return kRangeNoPlayer;
    const int i = FindListed(name);
    if (i < 0) return kRangeNoEntry;
    const FdtRecord& record = Media().fdt_records[static_cast<std::size_t>(i)];
    Fill(out, record, LayoutOf(record));
    return kRangeFilled;
}

int ListEntries(std::span<velk_entry> out) {
    if (LoadCurrentTablesToRead() != Status::Ok) return kRangeNoPlayer;
    const int listed = std::min(ListedCount(), CurrentCapacity());
    for (int k = 0; k < listed && static_cast<std::size_t>(k) < out.size(); ++k) {
        const FdtRecord& record = Media().fdt_records[static_cast<std::size_t>(k)];
        Fill(out[static_cast<std::size_t>(k)], record, LayoutOf(record));
    }
    return listed;
}

int ReadRange(std::string_view name, std::int64_t offset, std::span<std::uint8_t> buffer) {
    if (name.empty() || offset < 0) return kRangeBadArgument;
    if (LoadCurrentTablesToRead() != Status::Ok) return kRangeNoPlayer;
    const int i = FindListed(name);
    if (i < 0) return kRangeNoEntry;
    const FdtRecord record = Media().fdt_records[static_cast<std::size_t>(i)];
    if (IsDirectory(record)) return kRangeDirectory;
    if (record.size > 0 && FindChainSlot(record.start_block) < 0) return kRangeNoChain;

    const Layout layout = LayoutOf(record);
    const std::int64_t end =
        std::min(layout.size, offset + static_cast<std::int64_t>(buffer.size()));
    if (offset >= end) return 0;

    auto part = std::upper_bound(layout.parts.begin(), layout.parts.end(), offset,
                                 [](std::int64_t at, const BlockPart& p) { return at < p.at; });
    --part;  // the part holding offset: parts start at 0 and are ordered
    std::vector<std::uint8_t> block(kMaxBlockBytes);
    std::int64_t pos = offset;
    for (; pos < end && part != layout.parts.end(); ++part) {
        if (part->bytes == 0) continue;
        std::fill(block.begin(), block.end(), std::uint8_t{0});
        // Zeros from a player that went away must not pass for the file's data.
        if (FlashBlockRead(part->address, block.data()) != Status::Ok) return kRangeNoPlayer;
        const std::int64_t from = pos - part->at;
        const std::int64_t n = std::min(end, part->at + part->bytes) - pos;
        CopyFromBlock(
            block, layout.pcm(), from,
            buffer.subspan(static_cast<std::size_t>(pos - offset), static_cast<std::size_t>(n)));
        pos += n;
    }
    return static_cast<int>(pos - offset);
}

int VolumeInfo(velk_volume& out) {
    if (LoadSystemBlock() != Status::Ok) return kRangeNoPlayer;
    out = velk_volume{};
    out.block_bytes = Media().chips[0].pages_per_block * kPageBytes;
    out.total_blocks = Media().total_blocks;
    const int covered = BitmapBlocks();
    for (int g = 0; g < covered; ++g) {
        if (IsBlockUsed(g) == 0) ++out.free_blocks;
    }
    const FreeSpace free = MeasureFreeSpace();
    if (free.status != Status::Ok) return kRangeNoPlayer;
    out.free_bytes = free.bytes;
    return kRangeFilled;
}

}  // namespace velk
