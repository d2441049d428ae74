#include "format/format.h"
#include "format/system_image.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "device/primitives.h"
#include "format/old_file_system.h"
#include "format/register_scripts.h"
#include "media/address.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "platform/platform.h"
#include "wire/byte_order.h"
#include "wire/system_area.h"

namespace velk {
namespace {

using Buffer = std::array<std::uint8_t, kSystemBlockBytes>;
using BlockList = std::array<std::uint16_t, kListSlots>;

constexpr int kBadBlockEntries = kBadBlockTableBytes / 2;
// A list keeps one slot for its end mark.
constexpr int kMaxListedBlocks = kListSlots - 1;
constexpr std::uint8_t kFdtFieldFill = 0xF6;

// ---- Bad blocks ---------------------------------------------------------------------

int BadBlockEntry(int i) {
    return LoadLe16(Media().bad_block_table, static_cast<std::size_t>(2 * i));
}

int CountBadBlocks() {
    int n = 0;
    while (n < kBadBlockEntries && BadBlockEntry(n) != kListEnd) ++n;
    return n;
}

// Every slot of the table counts, end mark or not: skipping a good block costs a
// block, taking a bad one would lose the table written into it.
bool IsBadCandidate(int block) {
    for (int i = 0; i < kBadBlockEntries; ++i) {
        if (BadBlockEntry(i) == block) return true;
    }
    return false;
}

// ---- Working bitmap -----------------------------------------------------------------

// Nothing is ever set at or past T: those bits belong to no block.
void SetBit(int g) {
    if (g < 0 || g >= Media().total_blocks || g >= kBitmapBits) return;
    auto& byte = Media().working_bitmap[static_cast<std::size_t>(g / 8)];
    byte = static_cast<std::uint8_t>(byte | (1u << (g % 8)));
}

// An entry naming a chip that is not there, or a block past its chip's end, stays in
// the table as the player gave it but marks nothing.
void MarkBadBlocks(int bad_count) {
    for (int i = 0; i < bad_count; ++i) SetBit(GlobalIndexOf(BadBlockEntry(i)));
}

// ---- Placing the table blocks ---------------------------------------------------------

// Table blocks must stay on chip 0 and off the media's two reserved last blocks,
// which every commit erases.
int TableBlockLimit() {
    const MediaState& m = Media();
    const int blocks = m.chips[0].blocks;
    return ChipsPresent() == 1 ? blocks - 2 : blocks;
}

struct Placement {
    BlockList list{};
    int count = 0;
    int next_candidate = 0;
};

// The first `count` good blocks from `start` on, or nothing when the good blocks of
// chip 0 run out first.
std::optional<Placement> PlaceBlocks(int start, int count) {
    if (count < 1 || count > kMaxListedBlocks) return std::nullopt;
    Placement p;
    int candidate = start;
    const int limit = TableBlockLimit();
    while (p.count < count) {
        if (candidate >= limit) return std::nullopt;
        if (!IsBadCandidate(candidate)) {
            p.list[static_cast<std::size_t>(p.count++)] = static_cast<std::uint16_t>(candidate);
        }
        ++candidate;
    }
    p.list[static_cast<std::size_t>(p.count)] = kListEnd;
    p.next_candidate = candidate;
    return p;
}

struct TableLayout {
    Placement fdt, fat, third;
};

// Where the directory starts: where the media state says, unless that value (left by
// the load of a damaged block 0, say) points into the system block or off the usable
// blocks of chip 0.
int FirstFdtCandidate() {
    const int held = Media().first_fdt_block;
    const int system_blocks = SystemAreaBlocks(Media().chips[0].block_bytes);
    if (held < system_blocks || held >= TableBlockLimit()) return system_blocks;
    return held;
}

// Decides every table block before anything is written, so that a media without room
// for the tables is left exactly as it was.
std::optional<TableLayout> PlanTables() {
    const MediaState& m = Media();
    const auto fdt = PlaceBlocks(FirstFdtCandidate(), m.fdt_block_count);
    if (!fdt) return std::nullopt;
    const auto fat = PlaceBlocks(fdt->next_candidate, m.fat_block_count);
    if (!fat) return std::nullopt;
    const auto third = PlaceBlocks(fat->next_candidate, m.fat_block_count);
    if (!third) return std::nullopt;
    return TableLayout{*fdt, *fat, *third};
}

// ---- Writing the table blocks ---------------------------------------------------------

// 117 zero name bytes, then the attribute, time, date, start and size fields all 0xF6,
// in every 128-byte slot of one block of chip 0.
void BuildDirectoryTemplate(Buffer& buffer) {
    buffer.fill(0);
    const int slots = Media().chips[0].block_bytes / kFdtEntryBytes;
    for (int s = 0; s < slots && (s + 1) * kFdtEntryBytes <= kSystemBlockBytes; ++s) {
        const auto fields = buffer.begin() + s * kFdtEntryBytes + kFdtNameBytes;
        std::fill(fields, fields + (kFdtEntryBytes - kFdtNameBytes), kFdtFieldFill);
    }
}

// An old file system may still be on these blocks, and programming only clears bits:
// each is erased before it is written.
Status WriteTableBlocks(const Placement& p, const Buffer& data) {
    for (int i = 0; i < p.count; ++i) {
        const int block = p.list[static_cast<std::size_t>(i)];
        SetBit(block);
        if (const Status s = RewriteBlock(block, data.data()); s != Status::Ok) return s;
    }
    return Status::Ok;
}

// ---- The system block image -------------------------------------------------------------

// value as decimal digits, left-aligned in the field and NUL-padded; four digits fill
// a 4-byte field without a terminator. A number too long for the 4-byte scratch is
// left out rather than cut.
void PutDecimal(Bytes field, std::int32_t value) {
    std::array<char, 4> scratch{};
    const auto converted = std::to_chars(scratch.data(), scratch.data() + scratch.size(), value);
    if (converted.ec != std::errc{}) return;
    std::copy_n(scratch.begin(), field.size(), field.begin());
}

void PutDescriptor(Buffer& image, int chip_index) {
    const ChipInfo& chip = Media().chips[static_cast<std::size_t>(chip_index)];
    const Bytes d = Bytes(image).subspan(
        static_cast<std::size_t>(chip_index * sysblk::kDescriptorBytes), sysblk::kDescriptorBytes);
    d[chipdesc::kMakerCode] = chip.maker_code;
    d[chipdesc::kDeviceCode] = chip.device_code;
    std::memcpy(&d[chipdesc::kMakerText], chip.maker_text.data(), chip.maker_text.size());
    std::memcpy(&d[chipdesc::kSecondText], chip.second_text.data(), chip.second_text.size());
    PutDecimal(d.subspan(chipdesc::kMegabytesText, 4), chip.megabytes);
    PutDecimal(d.subspan(chipdesc::kBlocksText, 4), chip.blocks);
    PutDecimal(d.subspan(chipdesc::kPagesText, 2), chip.pages_per_block);
    PutDecimal(d.subspan(chipdesc::kPageBytesText, 3), chip.page_bytes);
    StoreBe16(d, chipdesc::kMegabytesBe, static_cast<std::uint32_t>(chip.megabytes));
}

void PutList(Buffer& image, int offset, const BlockList& list) {
    for (int slot = 0; slot < kListSlots; ++slot) {
        StoreLe16(image, static_cast<std::size_t>(offset + 2 * slot),
                  list[static_cast<std::size_t>(slot)]);
    }
}

// The two last blocks of the media are reserved: every commit erases them.
void MarkReservedBlocks() {
    const int t = Media().total_blocks;
    SetBit(t - 2);
    SetBit(t - 1);
}

void AssembleSystemBlock(Buffer& image) {
    const MediaState& m = Media();
    image.fill(0);
    for (int i = 0; i < ChipsPresent(); ++i) PutDescriptor(image, i);
    image[sysblk::kFdtBlockCount] = static_cast<std::uint8_t>(m.fdt_block_count & 0xFF);
    image[sysblk::kFdtBlockCountAgain] = static_cast<std::uint8_t>(m.fdt_block_count & 0xFF);
    PutList(image, sysblk::kFdtList, m.fdt_block_list);
    PutList(image, sysblk::kFatList, m.fat_block_list);
    PutList(image, sysblk::kThirdList, m.third_block_list);
    std::memcpy(&image[sysblk::kSignature], kSignature, sizeof kSignature);
    EncodeFreeCounter(image.data(), m.space.free_counter);
    std::memcpy(&image[sysblk::kConstantBytes], kConstantBytes, sizeof kConstantBytes);
    image[sysblk::kChipCount] = static_cast<std::uint8_t>(ChipsPresent());

    MarkReservedBlocks();
    std::memcpy(&image[sysblk::kBadBlockTable], m.bad_block_table.data(), kBadBlockTableBytes);
    const auto bitmap_bytes = static_cast<std::size_t>(m.total_blocks / 8);
    std::memcpy(&image[sysblk::kBitmapPrimary], m.working_bitmap.data(), bitmap_bytes);
    std::memcpy(&image[sysblk::kBitmapSecond], m.working_bitmap.data(), bitmap_bytes);

    for (int s = 0; s < kRegisterScriptCount; ++s) {
        const std::span<const std::uint8_t> script = RegisterScript(s);
        std::copy(script.begin(), script.end(),
                  image.begin() + kRegisterScriptShapes[static_cast<std::size_t>(s)].image_offset);
    }
}

// The part of the image from page first_page on into block, erased first: one write
// setup for the block's pages (chip 0's), then the pages one transfer each.
Status WriteImagePart(int block, const Buffer& image, int first_page) {
    if (const Status s = EraseBlock(block); s != Status::Ok) return s;
    platform::Sleep1ms();
    return WriteBlock(block, image.data() + static_cast<std::ptrdiff_t>(first_page) * kPageBytes);
}

constexpr int kImagePages = kSystemBlockBytes / kPageBytes;

Status WriteSystemBlock(const Buffer& image) {
    if (Media().chips[0].pages_per_block >= kImagePages) return WriteImagePart(0, image, 0);
    // 8 KB blocks: the image spans blocks 0 and 1.
    if (const Status s = WriteImagePart(0, image, 0); s != Status::Ok) return s;
    platform::Sleep1ms();
    return WriteImagePart(1, image, kImagePages / 2);
}

// A used player keeps its old files' data in blocks the new bitmap calls free, and the
// file writer programs free blocks without erasing them: left as they are, the next
// files written there would come out as the AND of old and new. Every block the new
// file system leaves free is erased, once the new system block stands; with the old
// file system's bitmap, only those it called used (the table blocks among them have
// been erased and written already).
Status EraseFreeDataBlocks(const std::optional<BlockBits>& old_used) {
    const MediaState& m = Media();
    for (int g = 0; g < m.total_blocks && g < kBitmapBits; ++g) {
        if (BitOf(m.working_bitmap, g)) continue;
        if (old_used && !BitOf(*old_used, g)) continue;
        if (const Status s = EraseBlock(AddressOfGlobalIndex(g)); s != Status::Ok) return s;
    }
    return Status::Ok;
}

// ---- The steps ------------------------------------------------------------------------

std::int32_t FormattedFreeBytes(int bad_count) {
    const MediaState& m = Media();
    std::int64_t bytes = 0;
    for (int i = 0; i < ChipsPresent(); ++i) {
        const ChipInfo& chip = m.chips[static_cast<std::size_t>(i)];
        bytes += std::int64_t{chip.blocks} * chip.pages_per_block * kPageBytes;
    }
    bytes -= std::int64_t{bad_count + 1} * m.chips[0].pages_per_block * kPageBytes;
    return static_cast<std::int32_t>(std::max<std::int64_t>(bytes, 0));
}

bool QueryBadBlocks() {
    MediaState& m = Media();
    m.bad_block_table.fill(0);
    const int got = Check_Bad_Block_Flash(m.bad_block_table);
    if (got > 0) return true;
    platform::ShowMessageBox("Read bad block error!", platform::kStyleOk);
    return false;
}

// A media whose bitmap would not fit its copies, or whose chip 0 has no geometry,
// cannot carry this file system.
bool GeometryFits() {
    const MediaState& m = Media();
    const int pages = m.chips[0].pages_per_block;
    return (pages == 16 || pages == 32) && m.total_blocks >= 8 && m.total_blocks <= kBitmapBits;
}

void AdoptLayout(const TableLayout& layout) {
    MediaState& m = Media();
    m.fdt_block_list = layout.fdt.list;
    m.fat_block_list = layout.fat.list;
    m.third_block_list = layout.third.list;
    m.first_fdt_block = layout.fdt.list[0];
    m.first_fat_block = layout.fat.list[0];
}

}  // namespace

bool PlanFormatLayout() {
    const std::optional<TableLayout> layout = PlanTables();
    if (!layout) return false;
    AdoptLayout(*layout);
    return true;
}

void AssembleSystemImage(std::array<std::uint8_t, kSystemBlockBytes>& image) {
    AssembleSystemBlock(image);
}

Status WriteSystemImage(const std::array<std::uint8_t, kSystemBlockBytes>& image) {
    return WriteSystemBlock(image);
}

int FormatFlash(FreeBlocks erase) {
    MediaState& m = Media();
    m.working_bitmap.fill(0);
    const int identified = Read_Flash_Card_Id();
    m.current_dir = 0;
    if (identified == VELK_NO_CHIPS) return VELK_FORMAT_FAILED;

    if (!QueryBadBlocks()) return VELK_FORMAT_FAILED;
    const int bad_count = CountBadBlocks();
    if (!GeometryFits()) return VELK_FORMAT_FAILED;

    const std::int32_t free_bytes = FormattedFreeBytes(bad_count);
    // Read before anything is written: the new system block replaces the old bitmap.
    std::optional<BlockBits> old_used;
    if (erase == FreeBlocks::MayHoldData) old_used = BlocksTheOldFileSystemUses(free_bytes);
    platform::Sleep1ms();

    // The directory starts past the system area: at block 2 on chips of 8 KB blocks.
    const int system_blocks = SystemAreaBlocks(m.chips[0].block_bytes);
    if (system_blocks > 1) m.first_fdt_block = system_blocks;
    const std::optional<TableLayout> layout = PlanTables();
    if (!layout) return VELK_FORMAT_FAILED;
    m.space.free_counter = free_bytes;
    AdoptLayout(*layout);

    // Each step stops the format at its first failure: until the new system block is
    // written, the old one stays in place.
    Buffer buffer;
    BuildDirectoryTemplate(buffer);
    MarkBadBlocks(bad_count);
    if (WriteTableBlocks(layout->fdt, buffer) != Status::Ok) return VELK_FORMAT_FAILED;

    buffer.fill(0);
    SetBit(0);
    SetBit(1);
    if (WriteTableBlocks(layout->fat, buffer) != Status::Ok) return VELK_FORMAT_FAILED;
    if (WriteTableBlocks(layout->third, buffer) != Status::Ok) return VELK_FORMAT_FAILED;

    AssembleSystemBlock(buffer);
    if (WriteSystemBlock(buffer) != Status::Ok) return VELK_FORMAT_FAILED;
    if (EraseFreeDataBlocks(old_used) != Status::Ok) return VELK_FORMAT_FAILED;
    return VELK_FORMAT_DONE;
}

int Low_Level_Format_Flash() {
    return FormatFlash(FreeBlocks::Every);
}

}  // namespace velk
