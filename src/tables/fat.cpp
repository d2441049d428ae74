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
#include "tables/changed_slots.h"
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
    // The bytes the FAT blocks fill, as of the last load or store.
    std::size_t filled = 0;
    // The held image is zero past filled.
    bool tail_zero = false;
};

HeldFat& Held() {
    static HeldFat held;
    return held;
}

// Slots handed out for writing since the image last matched the held one (with
// Media().fat_image_mirrors), and whether the image may be non-zero past the FAT blocks
// apart from those slots.
struct FatLog {
    ChangedSlots slots;
    bool tail_unknown = false;
};

FatLog& Log() {
    static FatLog log;
    return log;
}

std::span<std::uint8_t, kFatEntryBytes> ImageSlot(int i) {
    return std::span<std::uint8_t, kFatEntryBytes>(
        Media().fat_image.data() + static_cast<std::size_t>(i) * kFatEntryBytes, kFatEntryBytes);
}

std::size_t SlotOffset(int i) {
    return static_cast<std::size_t>(i) * kFatEntryBytes;
}

// The held image as the image has it now (it mirrored it but for the logged slots).
void Hold(bool stored, std::size_t filled) {
    HeldFat& held = Held();
    FatLog& log = Log();
    MediaState& m = Media();
    const auto& image = m.fat_image;
    const auto logged = log.slots.List();
    const bool inside = std::ranges::all_of(
        logged, [filled](std::uint16_t i) { return SlotOffset(i) + kFatEntryBytes <= filled; });
    if (m.fat_image_mirrors && held.held && held.filled == filled && held.tail_zero &&
        !log.tail_unknown && inside) {
        for (const std::uint16_t i : logged) {
            const auto slot = ImageSlot(i);
            std::ranges::copy(slot,
                              held.image.begin() + static_cast<std::ptrdiff_t>(SlotOffset(i)));
        }
    } else {
        held.image.assign(image.begin(), image.end());
        held.filled = filled;
        held.tail_zero = std::all_of(image.begin() + static_cast<std::ptrdiff_t>(filled),
                                     image.end(), [](std::uint8_t b) { return b == 0; });
        log.tail_unknown = !held.tail_zero;
    }
    log.slots.Clear();
    held.held = true;
    held.stored = held.stored || stored;
    m.fat_image_mirrors = true;
}

// The image as LoadFat gives it from the held one: that up to filled, zero past it.
void RestoreHeld(std::size_t filled) {
    HeldFat& held = Held();
    FatLog& log = Log();
    MediaState& m = Media();
    auto& image = m.fat_image;
    const auto end = static_cast<std::ptrdiff_t>(std::min(filled, held.image.size()));
    if (m.fat_image_mirrors && held.filled == filled) {
        for (const std::uint16_t i : log.slots.List()) {
            const auto slot = ImageSlot(i);
            const auto at = static_cast<std::ptrdiff_t>(SlotOffset(i));
            const auto inside = std::clamp<std::ptrdiff_t>(end - at, 0, kFatEntryBytes);
            std::copy_n(held.image.begin() + at, inside, slot.begin());
            std::fill(slot.begin() + inside, slot.end(), std::uint8_t{0});
        }
        if (log.tail_unknown) std::fill(image.begin() + end, image.end(), std::uint8_t{0});
    } else {
        std::copy(held.image.begin(), held.image.begin() + end, image.begin());
        std::fill(image.begin() + end, image.end(), std::uint8_t{0});
    }
    log.slots.Clear();
    log.tail_unknown = false;
    // A held image of other blocks than these (the geometry changed) is copied whole again.
    m.fat_image_mirrors = held.filled == filled;
}

}  // namespace

std::span<std::uint8_t, kFatEntryBytes> FatSlot(int i) {
    assert(i >= 0 && i < kMaxEntries);
    Log().slots.Mark(i);  // the caller may write through it
    return ImageSlot(i);
}

void FatImageRewritten() {
    Media().fat_image_mirrors = false;
}

int FatTableSlots() {
    return std::clamp(Media().entry_capacity, 0, kMaxEntries);
}

int RunZeroStart(int slot) {
    return LoadLe16(ReadFatSlot(slot), fat::kRuns);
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
    const int slots = FatTableSlots();
    for (int i = 0; i < slots; ++i) {
        const std::uint8_t kind = ReadFatSlot(i)[fat::kKind];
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
        m.fat_image_mirrors = false;
        return Status::NoTable;
    }
    // As a load from the blocks: nothing past them.
    const auto filled =
        static_cast<std::size_t>(blocks.count) * static_cast<std::size_t>(block_bytes);
    if (BatchActive() && Held().held) {
        RestoreHeld(filled);
        return Status::Ok;
    }
    m.fat_image_mirrors = false;
    const Status read = LoadTableBlocks(blocks, block_bytes, m.fat_image);
    if (read == Status::Ok && BatchActive()) Hold(false, filled);
    return read;
}

Status StoreFat() {
    int block_bytes = 0;
    const TableBlocks blocks = FatBlocks(block_bytes);
    if (blocks.count < 0) return Status::NoTable;
    if (BatchActive()) {
        Hold(true, static_cast<std::size_t>(blocks.count) * static_cast<std::size_t>(block_bytes));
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
    Media().fat_image_mirrors = false;
}

Status ReleaseChain(int record_index) {
    if (record_index < 0 || record_index >= kMaxEntries) return Status::Ok;
    const int start = Media().fdt_records[static_cast<std::size_t>(record_index)].start_block;

    // Unlike FindChainSlot, the whole table is searched: a slot past a free one still
    // owns its blocks.
    int slot = -1;
    const int slots = FatTableSlots();
    for (int i = 0; i < slots && slot < 0; ++i) {
        if (InUse(ReadFatSlot(i)[fat::kKind]) && RunZeroStart(i) == start) slot = i;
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
