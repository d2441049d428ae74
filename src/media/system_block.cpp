#include "media/system_block.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "device/primitives.h"
#include "media/address.h"
#include "media/batch.h"
#include "media/bitmap.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "platform/platform.h"
#include "wire/byte_order.h"
#include "wire/system_area.h"

namespace velk {
namespace {

using Image = std::array<std::uint8_t, kSystemBlockBytes>;
using BlockList = std::array<std::uint16_t, kListSlots>;

void ClearLoadedLists(MediaState& m) {
    m.bad_block_table.fill(0);
    m.fdt_block_list.fill(0);
    m.fat_block_list.fill(0);
    m.third_block_list.fill(0);
}

void ClearLoadedState(MediaState& m) {
    ClearLoadedLists(m);
    m.system_block.fill(0);
    m.system_block_written = {};
    ++m.bitmap_version;
    m.chips.fill(ChipInfo{});
}

// Block 0 as a running batch holds it.
struct HeldSystemBlock {
    bool held = false;
    bool stored = false;    // a store is waiting for the commit
    bool reserved = false;  // and one of them was a commit that erases the reserved blocks
    Image image{};
};

HeldSystemBlock& Held() {
    static HeldSystemBlock held;
    return held;
}

bool g_batch_active = false;

// The primary bitmap as block 0 holds it: as last read from the flash or written there.
struct CommittedBitmap {
    bool known = false;
    int total_blocks = 0;
    std::array<std::uint8_t, kBitmapBytes> bits{};
};

CommittedBitmap& Committed() {
    static CommittedBitmap committed;
    return committed;
}

void NoteCommitted(const Image& image) {
    CommittedBitmap& c = Committed();
    std::copy_n(image.begin() + sysblk::kBitmapPrimary, kBitmapBytes, c.bits.begin());
    c.total_blocks = Media().total_blocks;
    c.known = c.total_blocks > 0;
}

// A held image stands in for block 0: the chips keep what their last identification
// and descriptors gave them, as a read of block 0 would leave them.
Status ReadBlockZero(MediaState& m) {
    const HeldSystemBlock& held = Held();
    if (!g_batch_active || !held.held) {
        ClearLoadedState(m);
        return FlashBlockRead(0, m.system_block.data());
    }
    // Every batched operation loads block 0 again: what was written since is copied
    // back, and nothing when nothing was.
    ClearLoadedLists(m);
    if (const MediaState::WrittenRange w = m.system_block_written; !w.empty()) {
        std::copy(held.image.begin() + w.from, held.image.begin() + w.to,
                  m.system_block.begin() + w.from);
        ++m.bitmap_version;
    }
    SystemBlockMirrored();
    return Status::Ok;
}

// Every store of a batch copies only what was written since the image last mirrored the
// held one (the whole image for the batch's first).
void HoldStore(bool reserved) {
    HeldSystemBlock& held = Held();
    const Image& image = Media().system_block;
    const MediaState::WrittenRange w =
        held.held ? Media().system_block_written : MediaState::WrittenRange{};
    std::copy(image.begin() + w.from, image.begin() + w.to, held.image.begin() + w.from);
    SystemBlockMirrored();
    held.held = true;
    held.stored = true;
    held.reserved = held.reserved || reserved;
}

Status WriteSystemImage(const Image& image) {
    platform::Sleep1ms();
    if (const Status s = EraseBlock(0); s != Status::Ok) return s;
    platform::Sleep1ms();
    const Status written = WriteBlock(0, image.data());
    if (written == Status::Ok) NoteCommitted(image);
    return written;
}

Status WriteCommittedImage(const Image& image) {
    platform::Sleep1ms();
    if (const Status s = EraseBlock(0); s != Status::Ok) return s;
    // Block 0 is erased now: whatever the reserved blocks do, it is written again, since
    // a player without it has lost every file. The reserved blocks hold nothing.
    const Status reserved = EraseReservedBlocks();
    platform::Sleep1ms();
    const Status written = WriteBlock(0, image.data());
    if (written == Status::Ok) NoteCommitted(image);
    return written != Status::Ok ? written : reserved;
}

// Takes one chip descriptor into its record; returns the chip's type if it has one.
std::optional<int> LoadDescriptor(const Image& image, int chip_index) {
    MediaState& m = Media();
    ChipInfo& chip = m.chips[static_cast<std::size_t>(chip_index)];
    const std::size_t at = static_cast<std::size_t>(chip_index * sysblk::kDescriptorBytes);
    chip.maker_code = image[at + chipdesc::kMakerCode];
    chip.device_code = image[at + chipdesc::kDeviceCode];
    std::memcpy(chip.maker_text.data(), image.data() + at + chipdesc::kMakerText,
                chip.maker_text.size());
    std::memcpy(chip.second_text.data(), image.data() + at + chipdesc::kSecondText,
                chip.second_text.size());

    const std::optional<int> type = ChipTypeOf(chip.device_code);
    // Without a type the chip keeps what the player's own identification gave it.
    if (!type) return std::nullopt;
    ApplyGeometry(chip, *type);
    const int system_blocks = SystemAreaBlocks(chip.block_bytes);
    if (system_blocks > 1) m.first_fdt_block = system_blocks;
    return type;
}

// A list read from flash is trusted only as far as it names blocks of chip 0: the
// first entry that does not ends it, so a damaged block 0 cannot send a table load
// to another chip or past the end of this one.
void LoadBlockList(const Image& image, int offset, BlockList& list) {
    const int chip0_blocks = Media().chips[0].blocks;
    list.fill(0);
    for (int slot = 0; slot < kListSlots; ++slot) {
        const std::uint16_t entry = LoadLe16(image, static_cast<std::size_t>(offset + 2 * slot));
        if (ChipOf(entry) != 0 || BlockOf(entry) >= chip0_blocks) {
            list[static_cast<std::size_t>(slot)] = kListEnd;
            return;
        }
        list[static_cast<std::size_t>(slot)] = entry;
    }
}

void LoadFileSystemRecords(const Image& image) {
    MediaState& m = Media();
    LoadBlockList(image, sysblk::kFdtList, m.fdt_block_list);
    LoadBlockList(image, sysblk::kFatList, m.fat_block_list);
    LoadBlockList(image, sysblk::kThirdList, m.third_block_list);
    std::memcpy(m.bad_block_table.data(), image.data() + sysblk::kBadBlockTable,
                kBadBlockTableBytes);
    m.first_fdt_block = m.fdt_block_list[0];
}

}  // namespace

void EncodeFreeCounter(std::uint8_t* image, std::int32_t counter) {
    const auto c = static_cast<std::uint32_t>(counter);
    // The firmware keeps the counter as two 16-bit words, high word first.
    const Bytes field(image + sysblk::kFreeCounter, 4);
    StoreLe16(field, 0, c >> 16);
    StoreLe16(field, 2, c & 0xFFFF);
}

std::int32_t DecodeFreeCounter(const std::uint8_t* image) {
    const ConstBytes field(image + sysblk::kFreeCounter, 4);
    const std::uint32_t c =
        (static_cast<std::uint32_t>(LoadLe16(field, 0)) << 16) | LoadLe16(field, 2);
    return static_cast<std::int32_t>(c);
}

Status LoadSystemBlock() {
    MediaState& m = Media();
    const Status read = ReadBlockZero(m);
    DropFreeBlockHint();
    const Image& image = m.system_block;

    const int chip_count = image[sysblk::kChipCount];
    if (read != Status::Ok || chip_count == 0 || chip_count > kMaxChips) {
        // A block 0 read only in part would hand out bitmap and lists with holes in them.
        m.space.chip_count = 0;
        return read != Status::Ok ? read : Status::NoSystemBlock;
    }
    m.space.chip_count = chip_count;
    m.space.free_counter = DecodeFreeCounter(image.data());

    int fdt_pages = 0;
    int half_pages = 0;
    for (int i = 0; i < chip_count; ++i) {
        if (!LoadDescriptor(image, i)) continue;
        const ChipInfo& chip = m.chips[static_cast<std::size_t>(i)];
        const int pages = chip.fdt_blocks * chip.pages_per_block;
        fdt_pages += pages;
        half_pages += pages / 2;
    }
    SetTableCounts(fdt_pages, half_pages);

    if (HasSignature(image)) LoadFileSystemRecords(image);

    m.entry_capacity = 0;
    m.total_blocks = 0;
    for (int i = 0; i < chip_count; ++i) {
        m.entry_capacity += m.chips[static_cast<std::size_t>(i)].directory_entries;
        m.total_blocks += m.chips[static_cast<std::size_t>(i)].blocks;
    }
    if (g_batch_active && !Held().held) {
        Held().image = image;
        Held().held = true;
        SystemBlockMirrored();
    }
    if (!g_batch_active || !Held().stored) NoteCommitted(image);
    return Status::Ok;
}

int Read_Flash_Info() {
    return LoadSystemBlock() == Status::Ok ? Media().space.chip_count : VELK_NO_CHIPS;
}

Status StoreSystemBlock() {
    if (g_batch_active) {
        HoldStore(false);
        return Status::Ok;
    }
    return WriteSystemImage(Media().system_block);
}

Status CommitSystemBlock() {
    StoreFreeCounter();
    if (g_batch_active) {
        HoldStore(true);
        return Status::Ok;
    }
    return WriteCommittedImage(Media().system_block);
}

bool BatchActive() {
    return g_batch_active;
}

void SetBatchActive(bool active) {
    g_batch_active = active;
}

Status CommitHeldSystemBlock() {
    const HeldSystemBlock held = Held();
    DropHeldSystemBlock();
    if (!held.stored) return Status::Ok;
    return held.reserved ? WriteCommittedImage(held.image) : WriteSystemImage(held.image);
}

bool CommittedFree(int address) {
    const CommittedBitmap& c = Committed();
    const int g = GlobalIndexOf(address);
    if (!c.known || g < 0 || g >= std::min(c.total_blocks, kBitmapBytes * 8)) return false;
    return ((c.bits[static_cast<std::size_t>(g / 8)] >> (g % 8)) & 1) == 0;
}

void ForgetCommittedBitmap() {
    Committed() = CommittedBitmap{};
}

void AddHeldSystemBlocks(std::vector<std::uint16_t>& blocks) {
    const HeldSystemBlock& held = Held();
    if (!held.stored) return;
    blocks.push_back(0);
    const MediaState& m = Media();
    const int last = m.space.chip_count - 1;
    if (!held.reserved || last < 0 || last >= kMaxChips) return;
    const int count = m.chips[static_cast<std::size_t>(last)].blocks;
    if (count < 2) return;
    blocks.push_back(static_cast<std::uint16_t>(MakeAddress(last, count - 2)));
    blocks.push_back(static_cast<std::uint16_t>(MakeAddress(last, count - 1)));
}

void DropHeldSystemBlock() {
    Held() = HeldSystemBlock{};
    Media().system_block_written = {};
}

Status EraseReservedBlocks() {
    const MediaState& m = Media();
    const int last = m.space.chip_count - 1;
    if (last < 0 || last >= kMaxChips) return Status::Ok;
    const int blocks = m.chips[static_cast<std::size_t>(last)].blocks;
    // A chip without geometry has no last blocks to name.
    if (blocks < 2) return Status::Ok;
    if (const Status s = EraseBlock(MakeAddress(last, blocks - 2)); s != Status::Ok) return s;
    return EraseBlock(MakeAddress(last, blocks - 1));
}

void StoreFreeCounter() {
    MediaState& m = Media();
    SystemBlockWritten(sysblk::kFreeCounter, sysblk::kFreeCounter + 4);
    EncodeFreeCounter(m.system_block.data(), m.space.free_counter);
}

std::int32_t RoundUpToBlocks(std::int32_t size) {
    const std::int64_t block = Media().chips[0].block_bytes;
    if (size <= 0) return 0;
    if (block <= 0) return size;
    const std::int64_t rounded = (static_cast<std::int64_t>(size) + block - 1) / block * block;
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(rounded, std::numeric_limits<std::int32_t>::max()));
}

bool HasSignature(std::span<const std::uint8_t> image) {
    return image.size() >= sysblk::kSignature + sizeof kSignature &&
           std::memcmp(image.data() + sysblk::kSignature, kSignature, sizeof kSignature) == 0;
}

}  // namespace velk
