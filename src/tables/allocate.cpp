#include "tables/allocate.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "media/bitmap.h"
#include "media/system_block.h"
#include "tables/fat.h"
#include "wire/byte_order.h"

namespace velk {

namespace {

int FirstFreeSlot() {
    const int slots = FatTableSlots();
    for (int i = 0; i < slots; ++i) {
        const std::uint8_t kind = ReadFatSlot(i)[fat::kKind];
        if (kind == fat::kKindFree || kind == fat::kKindFreeToo) return i;
    }
    return -1;
}

std::uint8_t KindOf(const char* name) {
    const std::string_view n = name ? name : "";
    const bool pcm =
        n.find(".PCM") != std::string_view::npos || n.find(".pcm") != std::string_view::npos;
    return pcm ? fat::kKindPcm : fat::kKindMp3OrDir;
}

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) {
    return (a + b - 1) / b;
}

// All free blocks of the lower chips, then as many of the next chip, at its own block
// size, as the rest of the size needs. -1 when the size runs onto a chip that is not
// there (the free bytes the caller measured cannot hold it).
std::int64_t BlocksNeeded(std::int64_t size) {
    const MediaState& m = Media();
    std::int64_t blocks = 0;
    std::int64_t rest = size;
    for (std::size_t k = 0; k < kMaxChips; ++k) {
        const std::int64_t free_bytes = std::max(m.space.chip_free_bytes[k], 0);
        const std::int64_t block_bytes = m.chips[k].block_bytes;
        if (rest <= free_bytes || k + 1 == kMaxChips) {
            return block_bytes > 0 ? blocks + CeilDiv(rest, block_bytes) : -1;
        }
        if (block_bytes > 0) blocks += free_bytes / block_bytes;
        rest -= free_bytes;
    }
    return -1;
}

bool IsLastBlockOfChip(int block) {
    const MediaState& m = Media();
    for (int c = 0; c < 3; ++c) {
        const int blocks = m.chips[static_cast<std::size_t>(c)].blocks;
        if (blocks > 0 && block == MakeAddress(c, blocks - 1)) return true;
    }
    return false;
}

// The runs of the slot being filled, and the blocks marked for it so that a failure
// can give them back.
class ChainBuilder {
  public:
    ChainBuilder(int slot, std::size_t expected) : entry_(FatSlot(slot)) {
        marked_.reserve(expected);
    }

    void First(int block) {
        StartRun(block);
        Take(block);
    }

    // false when the block would need a 20th run.
    bool Append(int block) {
        if (open_ && block == last_ + 1) {
            ++count_;
        } else {
            if (open_) Close();
            if (run_ == fat::kMaxRuns - 1) return false;
            ++run_;
            StartRun(block);
        }
        Take(block);
        // A run never crosses into the next chip and holds at most 256 blocks; once
        // closed it is never reopened, even for a block that directly follows.
        if (IsLastBlockOfChip(block) || count_ == fat::kRunCountWrap) Close();
        return true;
    }

    void Finish() {
        if (open_) Close();
        StoreLe16(entry_, RunAt(run_ + 1), fat::kEndMark);
    }

    void Undo() {
        for (const int block : marked_) MarkBlock(block, 0);
        std::ranges::fill(entry_, 0);
    }

  private:
    static std::size_t RunAt(int k) {
        return static_cast<std::size_t>(fat::kRuns + fat::kRunBytes * k);
    }
    void StartRun(int block) {
        StoreLe16(entry_, RunAt(run_), static_cast<std::uint32_t>(block));
        count_ = 1;
        open_ = true;
    }
    void Close() {
        entry_[RunAt(run_) + 2] = static_cast<std::uint8_t>(count_ & 0xFF);  // 256 is 0
        open_ = false;
    }
    void Take(int block) {
        MarkBlock(block, 1);
        marked_.push_back(block);
        last_ = block;
    }

    std::span<std::uint8_t, kFatEntryBytes> entry_;
    std::vector<int> marked_;
    int run_ = 0;
    int count_ = 0;
    bool open_ = false;
    int last_ = -1;
};

bool FillRuns(ChainBuilder& chain, std::int64_t needed) {
    int block = FindFreeBlock();
    if (block < 0) return false;
    chain.First(block);
    for (std::int64_t taken = 1; taken < needed; ++taken) {
        block = FindFreeBlock();
        if (block < 0 || !chain.Append(block)) return false;
    }
    chain.Finish();
    return true;
}

}  // namespace

Allocation AllocateChain(int size, const char* name) {
    // Blocks are taken from the bitmap as the flash holds it; one read only in part
    // would hand out blocks that are in use.
    if (const Status s = LoadSystemBlock(); s != Status::Ok) return {s, -1};

    const int slot = FirstFreeSlot();
    if (slot < 0) return {};
    const auto entry = FatSlot(slot);
    std::ranges::fill(entry, 0);

    const std::int64_t bytes = std::max(size, 1);
    entry[fat::kKind] = KindOf(name);
    StoreBe24(entry, fat::kSectors, static_cast<std::uint32_t>(CeilDiv(bytes, kPageBytes)));

    const std::int64_t needed = BlocksNeeded(bytes);
    const std::size_t expected =
        static_cast<std::size_t>(std::clamp<std::int64_t>(needed, 0, kBitmapBytes * 8));
    ChainBuilder chain(slot, expected);
    if (needed < 1 || !FillRuns(chain, needed)) {
        chain.Undo();
        return {};
    }
    return {Status::Ok, slot};
}

}  // namespace velk
