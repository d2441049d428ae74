/*
 * Reads the player's flash below the file system and decodes what it finds: chips, system block,
 * allocation table entries and directory slots. ReadRawBlock is the common way in; the system
 * block read through it names the blocks of the allocation table, which ReadFatTable joins and
 * TakeFatCensus goes through entry by entry. The decoders work on bytes already in memory and
 * report what stands there, leaving judgement to the caller. Byte order differs from field to
 * field, so each load names its own.
 */
#include "core/flash.h"

#include <velk/velk.h>

#include <algorithm>
#include <cstdio>

#include "core/cli_core.h"
#include "core/journal.h"
#include "wire/token.h"

namespace velk::cli {

// Null for a code that is not known. The pointer leads into the shared kGeometry table, so the
// caller has nothing to free.
const Geometry* GeometryOf(std::uint8_t device_code) {
    const std::optional<int> type = ChipTypeOf(device_code);
    return type ? &kGeometry[static_cast<std::size_t>(*type)] : nullptr;
}

// Matches the exact size only; anything else gives null, not the nearest chip.
const Geometry* GeometryOfMegabytes(int megabytes) {
    for (const Geometry& g : kGeometry) {
        if (g.megabytes == megabytes) return &g;
    }
    return nullptr;
}

namespace {

// A chip with an unknown code is still returned, with known left unset, so that positions in the
// list keep matching chip numbers.
Chip IdentifiedChip(std::uint8_t maker, std::uint8_t device) {
    Chip chip;
    chip.maker_code = maker;
    chip.device_code = device;
    if (const Geometry* g = GeometryOf(device)) {
        chip.geometry = g;
        chip.known = true;
    }
    return chip;
}

// Stops at the first zero byte or at the full width, whichever comes first: '6' '4' 0 0 in a width
// of 4 gives "64". The caller must see that the field lies within the bytes.
std::string FieldText(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::string text;
    for (std::size_t i = at; i < at + width && bytes[i] != 0; ++i) {
        text += static_cast<char>(bytes[i]);
    }
    return text;
}

}  // namespace

std::vector<Chip> ReadChips() {
    std::array<unsigned char, kReplyBytes> reply{};
    if (ReadFlashID(reply.data()) < 0) throw Failure("the player does not answer the chip query");
    // The count comes from the player, so it is capped before it is used to index the reply.
    const int count = std::min<int>(reply[read_id::kChipCount], kMaxChips);
    std::vector<Chip> chips;
    chips.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        chips.push_back(IdentifiedChip(reply[static_cast<std::size_t>(read_id::MakerAt(i))],
                                       reply[static_cast<std::size_t>(read_id::DeviceAt(i))]));
    }
    return chips;
}

int EntryCapacity(const std::vector<Chip>& chips) {
    int capacity = 0;
    for (const Chip& chip : chips) {
        // Unknown chips add nothing, as their number of entries cannot be told.
        if (chip.known) capacity += chip.geometry->directory_entries;
    }
    return capacity;
}

std::string DescribeBlock(std::uint16_t address) {
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "chip %d block %d (0x%04X)", ChipOf(address),
                  BlockOf(address), address);
    return text.data();
}

// The address holds both chip and block. The result is the whole block or a Failure, never a part
// of it.
std::vector<std::uint8_t> ReadRawBlock(const std::vector<Chip>& chips, std::uint16_t address) {
    const auto chip_index = static_cast<std::size_t>(ChipOf(address));
    const int block = BlockOf(address);
    // The chip index is tested first, because the block test already looks into that chip.
    if (chip_index >= chips.size() || block >= chips[chip_index].geometry->blocks) {
        throw Failure("no such block on this player: " + DescribeBlock(address));
    }
    const Geometry& g = *chips[chip_index].geometry;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(g.block_bytes()));
    for (int page = 0; page < g.pages_per_block; ++page) {
        unsigned char* dest = bytes.data() + static_cast<std::size_t>(page) * kPageBytes;
        // FlashRead numbers pages from the start of the chip: with 32 pages to a block, page 5 of
        // block 3 is page 101.
        const int got = FlashRead(static_cast<int>(chip_index), block * g.pages_per_block + page,
                                  dest, kPageBytes);
        if (got != kPageBytes) {
            throw Failure("cannot read page " + std::to_string(page) + " of " +
                          DescribeBlock(address));
        }
    }
    return bytes;
}

// ---- System block -------------------------------------------------------------

SystemBlockView::SystemBlockView(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    // Short input is filled up with zeros so that the fixed offsets of the other methods stay
    // inside the buffer.
    if (bytes_.size() < kSystemViewMinBytes) bytes_.resize(kSystemViewMinBytes, 0);
}

SystemBlockView SystemBlockView::Read(const std::vector<Chip>& chips) {
    if (chips.empty()) throw Failure("the player reports no flash chips");
    return SystemBlockView(ReadRawBlock(chips, 0));
}

// Capped, so a damaged count byte cannot send Chips past the descriptors.
int SystemBlockView::chip_count() const {
    return std::min(chip_count_byte(), kMaxChips);
}

bool SystemBlockView::signature_ok() const {
    return std::equal(kSignatureText.begin(), kSignatureText.end(),
                      bytes_.begin() + sysblk::kSignature);
}

std::string SystemBlockView::signature_text() const {
    return std::string(bytes_.begin() + sysblk::kSignature,
                       bytes_.begin() + sysblk::kSignature + kSignatureText.size());
}

// Descriptors stand one after another from the start of the block, and the caller keeps chip
// within chip_count. The size is there twice, as text and as a big-endian number, and both are
// passed on.
Descriptor SystemBlockView::descriptor(int chip) const {
    const std::span<const std::uint8_t> d = std::span(bytes_).subspan(
        static_cast<std::size_t>(chip) * sysblk::kDescriptorBytes, sysblk::kDescriptorBytes);
    return Descriptor{
        d[chipdesc::kMakerCode],
        d[chipdesc::kDeviceCode],
        FieldText(d, chipdesc::kMakerText, 16),
        FieldText(d, chipdesc::kSecondText, 8),
        FieldText(d, chipdesc::kMegabytesText, 4),
        FieldText(d, chipdesc::kBlocksText, 4),
        FieldText(d, chipdesc::kPagesText, 2),
        FieldText(d, chipdesc::kPageBytesText, 3),
        LoadBe16(d, chipdesc::kMegabytesBe),
    };
}

// Block addresses in order, up to the end mark or, if there is none, the last slot.
std::vector<std::uint16_t> SystemBlockView::BlockList(std::size_t offset) const {
    std::vector<std::uint16_t> list;
    for (int slot = 0; slot < kListSlots; ++slot) {
        const std::uint16_t value = LoadLe16(bytes_, offset + 2 * slot);
        if (value == kListEnd) break;
        list.push_back(value);
    }
    return list;
}

bool SystemBlockView::BlockListEnded(std::size_t offset) const {
    // A list that fills every slot has met no end mark, so only a shorter one counts as ended.
    return BlockList(offset).size() < static_cast<std::size_t>(kListSlots);
}

std::uint32_t SystemBlockView::free_counter() const {
    // Stored word-swapped: the high half first.
    const std::size_t at = sysblk::kFreeCounter;
    // Each half is little-endian in itself: the bytes 01 00 02 00 give 0x00010002, which is 65538.
    return (static_cast<std::uint32_t>(LoadLe16(bytes_, at)) << 16) | LoadLe16(bytes_, at + 2);
}

std::vector<std::uint16_t> SystemBlockView::BadBlocks() const {
    std::vector<std::uint16_t> bad;
    for (int slot = 0; slot < kBadBlockTableBytes / 2; ++slot) {
        const std::uint16_t value = LoadLe16(bytes_, sysblk::kBadBlockTable + 2 * slot);
        if (value == kListEnd) break;
        bad.push_back(value);
    }
    return bad;
}

// What the system block claims about the chips, whereas ReadChips asks the player; on a damaged or
// unformatted player the two may differ.
std::vector<Chip> SystemBlockView::Chips() const {
    std::vector<Chip> chips;
    for (int i = 0; i < chip_count(); ++i) {
        const Descriptor d = descriptor(i);
        chips.push_back(IdentifiedChip(d.maker_code, d.device_code));
    }
    return chips;
}

int SystemBlockView::UsedBlocks(int total_blocks) const {
    // Keeps the loop inside the bitmap when the player has more blocks than it can hold.
    const int covered = std::min<int>(total_blocks, kBitmapBytes * 8);
    int used = 0;
    for (int g = 0; g < covered; ++g) {
        // One bit a block, lowest bit first: block 10 is bit 2 of byte 1. A set bit counts as
        // used.
        used += (bytes_[sysblk::kBitmapPrimary + static_cast<std::size_t>(g / 8)] >> (g % 8)) & 1;
    }
    return used;
}

bool SystemBlockView::BitmapCopiesAgree(int total_blocks) const {
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(total_blocks) / 8, kBitmapBytes);
    return std::equal(bytes_.begin() + sysblk::kBitmapPrimary,
                      bytes_.begin() + static_cast<std::ptrdiff_t>(sysblk::kBitmapPrimary + n),
                      bytes_.begin() + sysblk::kBitmapSecond);
}

// ---- Allocation table entry ---------------------------------------------------

int FatEntryView::block_count() const {
    int blocks = 0;
    for (const Run& run : runs) blocks += run.count;
    return blocks;
}

FatEntryView DecodeFatEntry(std::span<const std::uint8_t> e) {
    FatEntryView view;
    view.kind = e[fat::kKind];
    // The sector count is big-endian, while the run starts below are little-endian.
    view.sectors = LoadBe24(e, fat::kSectors);
    // The end mark stands in the start field after the last run, at the latest at 61
    // (after run 18).
    for (int k = 0; k <= fat::kMaxRuns; ++k) {
        const std::size_t at = fat::kRuns + fat::kRunBytes * static_cast<std::size_t>(k);
        const std::uint16_t start = LoadLe16(e, at);
        if (start == fat::kEndMark) {
            view.ended = true;
            break;
        }
        // The turn after the last possible run looks for the end mark only. If it is missing there
        // too, ended stays false with a full list of runs.
        if (k == fat::kMaxRuns) break;
        // A count byte of 0 stands for kRunCountWrap, the count that wraps round to zero in a
        // byte.
        const int count = e[at + 2] == 0 ? fat::kRunCountWrap : e[at + 2];
        view.runs.push_back(Run{start, count});
    }
    return view;
}

std::string_view FatKindName(std::uint8_t kind) {
    switch (kind) {
        case fat::kKindFree:
            return "free";
        case fat::kKindFreeToo:
            return "free (E5)";
        case fat::kKindPcm:
            return "pcm";
        case fat::kKindMp3OrDir:
            return "mp3/dir";
        case fat::kKindOther:
            return "file";
        default:
            return "unknown";
    }
}

std::vector<std::uint8_t> ReadFatTable(const SystemBlockView& system,
                                       const std::vector<Chip>& chips) {
    // The capacity follows the descriptors in the system block, while the blocks are read with the
    // chips the caller passes in.
    const int capacity = std::min(EntryCapacity(system.Chips()), kMaxEntries);
    std::vector<std::uint8_t> table;
    // The blocks are joined in list order, so entry n starts at n * kFatEntryBytes.
    for (const std::uint16_t block : system.BlockList(sysblk::kFatList)) {
        const std::vector<std::uint8_t> bytes = ReadRawBlock(chips, block);
        table.insert(table.end(), bytes.begin(), bytes.end());
    }
    // Cuts what the last blocks hold beyond the capacity, or fills up with zeros when the list is
    // short, so the size is always a whole number of entries.
    table.resize(static_cast<std::size_t>(capacity) * kFatEntryBytes, 0);
    return table;
}

bool FatCensus::StartsAt(std::uint16_t block) const {
    return std::find(starts.begin(), starts.end(), block) != starts.end();
}

FatCensus TakeFatCensus(const std::vector<Chip>& chips) {
    // The raw read sees the flash: a batch's tables must be there first.
    FlushBatch();
    const SystemBlockView system = SystemBlockView::Read(chips);
    const std::vector<std::uint8_t> table = ReadFatTable(system, chips);
    FatCensus census;
    for (std::size_t at = 0; at < table.size(); at += kFatEntryBytes) {
        const std::uint8_t kind = table[at + fat::kKind];
        // Both free marks count as free, so an entry of either kind puts no start block in the
        // list.
        if (kind == fat::kKindFree || kind == fat::kKindFreeToo) {
            ++census.free_slots;
        } else {
            // The start field of the first run is the block where the chain begins, which is what
            // StartsAt looks for.
            census.starts.push_back(LoadLe16(table, at + fat::kRuns));
        }
    }
    return census;
}

std::uint64_t MaxChainBytes(const std::vector<Chip>& chips) {
    int block_bytes = 0;
    for (const Chip& c : chips) block_bytes = std::max(block_bytes, c.geometry->block_bytes());
    // The most one entry can describe: every run in use, each at its longest, in the largest
    // blocks of any chip. Widening the first factor keeps the whole product in 64 bits.
    return static_cast<std::uint64_t>(fat::kMaxRuns) * fat::kRunCountWrap *
           static_cast<std::uint64_t>(block_bytes);
}

// ---- Directory slot -----------------------------------------------------------

FdtSlotView DecodeFdtSlot(std::span<const std::uint8_t> s) {
    FdtSlotView view;
    // Kept apart from the name, which comes out empty when this byte is zero.
    view.first_byte = s[fdt::kName];
    view.name = FieldText(s, fdt::kName, kFdtNameBytes);
    view.attribute = s[fdt::kAttribute];
    view.time = LoadLe16(s, fdt::kTime);
    view.date = LoadLe16(s, fdt::kDate);
    view.start_block = LoadLe16(s, fdt::kStartBlock);
    view.size = LoadLe32(s, fdt::kSize);
    return view;
}

// Seven bits of years since 1980, then month and day; the time counts seconds in twos. Date 0x5821
// and time 0x6C8A give 2024-01-01 13:36:20. Nothing is checked, so a zero date prints month 00 and
// day 00.
std::string PackedDateTime(std::uint16_t date, std::uint16_t time) {
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02d %02d:%02d:%02d",
                  1980 + ((date >> 9) & 0x7F), (date >> 5) & 0x0F, date & 0x1F, (time >> 11) & 0x1F,
                  (time >> 5) & 0x3F, (time & 0x1F) * 2);
    return text.data();
}

// Sixteen bytes a row. The base only shifts the offsets printed, so a part of a block can show its
// place in the whole.
std::string HexDump(std::span<const std::uint8_t> bytes, std::size_t base) {
    std::string out;
    std::array<char, 16> cell{};
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        std::snprintf(cell.data(), cell.size(), "%06zx ", base + line);
        out += cell.data();
        std::string ascii;
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                std::snprintf(cell.data(), cell.size(), " %02x", bytes[i]);
                out += cell.data();
                ascii += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
            } else {
                // Blank cells keep the text column in line: 20 bytes give a second row of 4 cells
                // and 12 blanks.
                out += "   ";
            }
        }
        out += "  |" + ascii + "|\n";
    }
    return out;
}

}  // namespace velk::cli
