#include "tables/fat.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "device/primitives.h"
#include "media/address.h"
#include "media/batch.h"
#include "media/bitmap.h"
#include "media/identify.h"
#include "tables/batch.h"
#include "tables/fdt.h"
#include "tables/table_blocks.h"
#include "tables/table_io.h"
#include "wire/byte_order.h"

namespace velk {

namespace {

constexpr int kImageBytes = kMaxEntries * kFatEntryBytes;

bool InUse(std::uint8_t kind) {
    return kind != fat::kKindFree && kind != fat::kKindFreeToo;
}

// The FAT blocks as a load or store may use them; count -1 when they must not be touched.
TableBlocks FatBlocks(int& block_bytes) {
    const MediaState& m = Media();
    block_bytes = m.chips[0].block_bytes;
    if (block_bytes <= 0 || block_bytes > kMaxBlockBytes) {
        TableBlocks none;
        none.count = -1;
        return none;
    }
    const int fit = std::min(m.fat_block_count, kImageBytes / block_bytes);
    return ListedTableBlocks(m.fat_block_list, fit, block_bytes);
}

// The allocation table as a running batch holds it: what the last load or store left.
struct HeldFat {
    bool held = false;
    bool stored = false;
    std::vector<std::uint8_t> image;
};

HeldFat& Held() {
    static HeldFat held;
    return held;
}

void Hold(bool stored) {
    HeldFat& held = Held();
    const auto& image = Media().fat_image;
    held.image.assign(image.begin(), image.end());
    held.held = true;
    held.stored = held.stored || stored;
}

}  // namespace

std::span<std::uint8_t, kFatEntryBytes> FatSlot(int i) {
    assert(i >= 0 && i < kMaxEntries);
    return std::span<std::uint8_t, kFatEntryBytes>(
        Media().fat_image.data() + static_cast<std::size_t>(i) * kFatEntryBytes, kFatEntryBytes);
}

int FatTableSlots() {
    return std::clamp(Media().entry_capacity, 0, kMaxEntries);
}

int RunZeroStart(int slot) {
    return LoadLe16(FatSlot(slot), fat::kRuns);
}

bool RunInsideChips(int address, int count) {
    if (count < 1 || GlobalIndexOf(address) < 0) return false;
    return BlockOf(address) + count <=
           Media().chips[static_cast<std::size_t>(ChipOf(address))].blocks;
}

int ChainBlockCount(int slot) {
    int blocks = 0;
    WalkChain(slot, [&](int) {
        ++blocks;
        return true;
    });
    return blocks;
}

int FindChainSlot(int start_block) {
    for (int i = 0; i < FatTableSlots(); ++i) {
        const std::uint8_t kind = FatSlot(i)[fat::kKind];
        if (kind == fat::kKindFree) return -1;
        if (InUse(kind) && RunZeroStart(i) == start_block) return i;
    }
    return -1;
}

Status LoadFat() {
    MediaState& m = Media();
    int block_bytes = 0;
    const TableBlocks blocks = FatBlocks(block_bytes);
    if (blocks.count < 0) {
        m.fat_image.fill(0);
        return Status::NoTable;
    }
    if (BatchActive() && Held().held) {
        // As a load from the blocks: nothing past them.
        const auto filled = static_cast<std::ptrdiff_t>(blocks.count) * block_bytes;
        std::copy(Held().image.begin(), Held().image.begin() + filled, m.fat_image.begin());
        std::fill(m.fat_image.begin() + filled, m.fat_image.end(), std::uint8_t{0});
        return Status::Ok;
    }
    const Status read = LoadTableBlocks(blocks, block_bytes, m.fat_image);
    if (read == Status::Ok && BatchActive()) Hold(false);
    return read;
}

Status StoreFat() {
    int block_bytes = 0;
    const TableBlocks blocks = FatBlocks(block_bytes);
    if (blocks.count < 0) return Status::NoTable;
    if (BatchActive()) {
        Hold(true);
        return Status::Ok;
    }
    return StoreTableBlocks(blocks, block_bytes, Media().fat_image);
}

Status CommitHeldFat() {
    HeldFat held = std::move(Held());
    DropHeldFat();
    if (!held.stored) return Status::Ok;
    int block_bytes = 0;
    const TableBlocks blocks = FatBlocks(block_bytes);
    if (blocks.count < 0) return Status::NoTable;
    return StoreTableBlocks(blocks, block_bytes, held.image);
}

void AddHeldFatBlocks(std::vector<std::uint16_t>& blocks) {
    int block_bytes = 0;
    const TableBlocks fat = FatBlocks(block_bytes);
    if (!Held().stored) return;
    for (int i = 0; i < fat.count; ++i) blocks.push_back(static_cast<std::uint16_t>(fat.blocks[i]));
}

void DropHeldFat() {
    Held() = HeldFat{};
}

Status ReleaseChain(int record_index) {
    if (record_index < 0 || record_index >= kMaxEntries) return Status::Ok;
    const int start = Media().fdt_records[static_cast<std::size_t>(record_index)].start_block;

    // Unlike FindChainSlot, the whole table is searched: a slot past a free one still
    // owns its blocks.
    int slot = -1;
    for (int i = 0; i < FatTableSlots() && slot < 0; ++i) {
        if (InUse(FatSlot(i)[fat::kKind]) && RunZeroStart(i) == start) slot = i;
    }
    if (slot < 0) return Status::Ok;

    Status status = Status::Ok;
    WalkChain(slot, [&status](int block) {
        if (IsReservedBlock(block)) return true;
        // Outside a batch a block is free in the bitmap only once it is erased: the file
        // writer programs free blocks without erasing them. Inside one the erase waits
        // for the commit, and the writer erases such a block before it takes it.
        DropHeldDirectory(block);
        if (BatchActive()) {
            DeferErase(block);
        } else {
            status = EraseBlock(block);
            if (status != Status::Ok) return false;
        }
        MarkBlock(block, 0);
        return true;
    });
    if (status != Status::Ok) return status;
    // The pause lets the erases settle; a batch sent none, so it waits for nothing.
    if (!BatchActive()) platform::Sleep1ms();
    std::ranges::fill(FatSlot(slot), 0);
    return Status::Ok;
}

}  // namespace velk
