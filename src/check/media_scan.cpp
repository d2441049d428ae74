/*
 * Builds a Scan from raw flash reads, and also supplies the block readers and the erased test for
 * later passes. IdentifyAndReadSystem must run first: it fills the geometry that sizes each block
 * read and decodes the block lists from block 0. ReadAllocationTable then follows the second list
 * and ReadRootTable the first, both through ReadSpread, which joins the listed blocks into one
 * buffer. Damage in the decoded data is recorded in the Scan and does not stop the reading. A
 * failed read goes through Scan::Note, and the caller has to test Failed() before it uses the
 * result.
 */
#include "check/media_scan.h"

#include <algorithm>
#include <cstring>

#include "device/primitives.h"
#include "media/identify.h"
#include "media/system_block.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "wire/byte_order.h"
#include "wire/stored_name.h"
#include "wire/system_area.h"

namespace velk::check {

// Adds the block counts of the chips before this one to the block number. With chips of 1024 and
// 2048 blocks, block 5 of the second chip becomes 1029.
int Geometry::GlobalOf(int address) const {
    const int chip = ChipOf(address);
    const int block = BlockOf(address);
    if (address < 0 || address > 0xFFFF || chip >= chip_count || block >= blocks[chip]) return -1;
    int g = block;
    for (int c = 0; c < chip; ++c) g += blocks[c];
    return g;
}

// Undoes GlobalOf by taking off one chip's blocks at a time: with chips of 1024 and 2048 blocks,
// 1029 is past the first chip and leaves block 5 of the second. An index at or past the total
// gives -1.
int Geometry::AddressOf(int g) const {
    for (int c = 0; c < chip_count; ++c) {
        if (g < blocks[c]) return MakeAddress(c, g);
        g -= blocks[c];
    }
    return -1;
}

std::int64_t Geometry::TotalBytes() const {
    std::int64_t total = 0;
    // Widened before the multiplication, so that the product is not formed in int.
    for (int c = 0; c < chip_count; ++c) total += std::int64_t{blocks[c]} * block_bytes[c];
    return total;
}

namespace {

Geometry GeometryFromIdentification() {
    const MediaState& m = Media();
    Geometry g;
    // The clamp keeps the loops over chips inside the fixed arrays, whatever count was reported. A
    // count of 0 is turned down later by IdentifyAndReadSystem.
    g.chip_count = std::clamp(m.space.chip_count, 0, kMaxChips);
    for (int c = 0; c < g.chip_count; ++c) {
        g.blocks[c] = m.chips[c].blocks;
        g.block_bytes[c] = m.chips[c].block_bytes;
        g.maker[c] = m.chips[c].maker_code;
        g.device[c] = m.chips[c].device_code;
        g.total_blocks += m.chips[c].blocks;
        g.entry_capacity += m.chips[c].directory_entries;
    }
    g.fdt_block_count = m.fdt_block_count;
    g.fat_block_count = m.fat_block_count;
    // As the identification and the format decide it: a chip of 8 KB blocks anywhere on
    // the media moves the directory to block 2.
    g.first_fdt_block = SystemAreaBlocks(m.chips[0].block_bytes);
    for (int c = 0; c < g.chip_count; ++c) {
        const std::optional<int> type = ChipTypeOf(g.device[c]);
        if (!type) continue;
        const int system_blocks =
            SystemAreaBlocks(kGeometry[static_cast<std::size_t>(*type)].block_bytes());
        // Only a chip with more than one system block overrides the value taken from chip 0; a
        // chip whose device code is unknown has no say.
        if (system_blocks > 1) g.first_fdt_block = system_blocks;
    }
    return g;
}

// Compares block 0 with what the chips themselves report. It gathers each mismatch instead of
// stopping at the first, and the block counts as sound only when none was found.
void CheckSystemIdentity(Scan& scan) {
    const auto& image = scan.system_block;
    const Geometry& g = scan.geometry;
    if (image[sysblk::kChipCount] != g.chip_count) {
        scan.system_problems.push_back("chip count byte is " +
                                       std::to_string(image[sysblk::kChipCount]) +
                                       ", the player reports " + std::to_string(g.chip_count));
    }
    for (int c = 0; c < g.chip_count; ++c) {
        const int at = c * sysblk::kDescriptorBytes;
        if (image[at + chipdesc::kMakerCode] != g.maker[c] ||
            image[at + chipdesc::kDeviceCode] != g.device[c]) {
            scan.system_problems.push_back("descriptor of chip " + std::to_string(c) +
                                           " does not match the chip the player reports");
        }
    }
    if (!HasSignature(image)) {
        scan.system_problems.push_back("media signature missing");
    }
    scan.system_block_sound = scan.system_problems.empty();
}

// Stops at the end mark or after kListSlots entries, so a list without a mark still ends. Values
// are kept as stored, in range or not, and their order matters because ReadSpread turns position
// into offset.
std::vector<int> ReadList(const Scan& scan, int offset) {
    std::vector<int> list;
    for (int i = 0; i < kListSlots; ++i) {
        const int v = LoadLe16(scan.system_block, offset + 2 * i);
        if (v == kListEnd) break;
        list.push_back(v);
    }
    return list;
}

std::vector<int> ReadBadBlocks(const Scan& scan) {
    std::vector<int> bad;
    for (int i = 0; i < kBadBlockTableBytes / 2; ++i) {
        const int v = LoadLe16(scan.system_block, sysblk::kBadBlockTable + 2 * i);
        if (v == kListEnd) break;
        bad.push_back(v);
    }
    return bad;
}

// The bytes of a block at address by the checker's geometry; 0 off the chips.
int BlockBytesAt(const Geometry& geometry, int address) {
    const int chip = ChipOf(address);
    return chip < geometry.chip_count ? std::clamp(geometry.block_bytes[chip], 0, kMaxBlockBytes)
                                      : 0;
}

}  // namespace

Status ReadBlock(const Geometry& geometry, int address, std::vector<std::uint8_t>& out) {
    // The read re-identifies the chips, so it gets room for the largest block; what it
    // does not fill reads as zeros.
    out.assign(kMaxBlockBytes, 0);
    const Status read = FlashBlockRead(address, out.data());
    // Cut back to the size the checker's own geometry gives, so callers can rely on out.size()
    // even when the read failed.
    out.resize(static_cast<std::size_t>(BlockBytesAt(geometry, address)));
    return read;
}

Status ReadBlockAtOnce(const Geometry& geometry, int address, std::vector<std::uint8_t>& out) {
    const int bytes = BlockBytesAt(geometry, address);
    out.assign(static_cast<std::size_t>(bytes), 0);
    const int pages = bytes / kPageBytes;
    // An address off the chips has no pages: nothing is read, out is empty and the status is Ok.
    // IsErased takes such an empty buffer as erased.
    if (pages == 0) return Status::Ok;
    return ReadPages(ChipOf(address), BlockOf(address) * pages, out.data(), bytes);
}

Status ReadBlockEnds(const Geometry& geometry, int address, std::vector<std::uint8_t>& out) {
    const int pages = BlockBytesAt(geometry, address) / kPageBytes;
    out.assign(pages > 0 ? 2 * kPageBytes : 0, 0);
    if (pages == 0) return Status::Ok;
    // Pages are numbered through the whole chip: with 32 pages a block, block 3 runs from page 96
    // to page 127.
    const int first = BlockOf(address) * pages;
    if (const Status s = ReadPages(ChipOf(address), first, out.data(), kPageBytes); s != Status::Ok)
        return s;
    return ReadPages(ChipOf(address), first + pages - 1, out.data() + kPageBytes, kPageBytes);
}

bool IsErased(std::span<const std::uint8_t> bytes) {
    // All bytes equal the first iff the bytes equal themselves shifted by one: one
    // memcmp instead of a loop, because the checker runs this over every free block.
    if (bytes.empty()) return true;
    // The shifted compare only proves that the bytes are equal to each other, so the first one
    // must be 0xFF as well. For a single byte the compare has length 0 and the first test decides.
    return bytes[0] == 0xFF && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

// Fills out from the blocks of list, one block of chip 0's size each, never past its end.
Status ReadSpread(const Geometry& geometry, const std::vector<int>& list,
                  std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> block;
    std::size_t offset = 0;
    for (const int address : list) {
        // A list longer than the buffer needs is not read to its end. With a shorter one, the rest
        // of out keeps what the caller put there, which is zeros for both tables.
        if (offset >= out.size()) break;
        if (const Status s = ReadBlock(geometry, address, block); s != Status::Ok) return s;
        const std::size_t n = std::min(block.size(), out.size() - offset);
        std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(offset));
        // Advances by chip 0's block size, not by the bytes copied, so block i of the list always
        // starts at i times that size.
        offset += static_cast<std::size_t>(geometry.BlockBytes0());
    }
    return Status::Ok;
}

bool IdentifyAndReadSystem(Scan& scan) {
    if (Read_Flash_Card_Id() != VELK_CHIPS_FOUND) return false;
    scan.geometry = GeometryFromIdentification();
    if (scan.geometry.chip_count == 0 || scan.geometry.BlockBytes0() <= 0) return false;

    std::vector<std::uint8_t> block;
    if (!scan.Note(ReadBlock(scan.geometry, 0, block))) return false;
    // Cleared first, because a block smaller than the system block image leaves its tail
    // unwritten.
    scan.system_block.fill(0);
    std::copy(block.begin(), block.end(), scan.system_block.begin());

    CheckSystemIdentity(scan);
    // The lists are decoded even when the identity check found problems; whether they can be used
    // is for the checker to decide.
    scan.lists[0] = ReadList(scan, sysblk::kFdtList);
    scan.lists[1] = ReadList(scan, sysblk::kFatList);
    scan.lists[2] = ReadList(scan, sysblk::kThirdList);
    scan.bad_blocks = ReadBadBlocks(scan);
    return true;
}

void ReadAllocationTable(Scan& scan) {
    const Geometry& g = scan.geometry;
    const int capacity = std::min(g.entry_capacity, kMaxEntries);
    scan.fat.assign(static_cast<std::size_t>(capacity) * kFatEntryBytes, 0);
    // On a failed read no chains are decoded, since the zeros left in the buffer would pass for
    // table contents.
    if (!scan.Note(ReadSpread(g, scan.lists[1], scan.fat))) return;

    scan.chains.clear();
    for (int slot = 0; slot < capacity; ++slot) {
        const ConstBytes entry(scan.fat.data() + slot * kFatEntryBytes, kFatEntryBytes);
        const std::uint8_t kind = entry[fat::kKind];
        if (kind == fat::kKindFree || kind == fat::kKindFreeToo) continue;
        Chain chain;
        chain.slot = slot;
        chain.kind = kind;
        chain.sectors = LoadBe24(entry, fat::kSectors);
        // The end mark follows the last run, after the 19th too.
        for (int k = 0; k <= fat::kMaxRuns; ++k) {
            const int at = fat::kRuns + fat::kRunBytes * k;
            const int start = LoadLe16(entry, static_cast<std::size_t>(at));
            if (start == fat::kEndMark) {
                chain.ended = true;
                break;
            }
            // Reached only when the position after the last run holds no end mark. Leaving here
            // keeps that position from being decoded as one more run.
            if (k == fat::kMaxRuns) break;
            const int count = entry[at + 2] == 0 ? fat::kRunCountWrap : entry[at + 2];
            const int first = g.GlobalOf(start);
            const int last = g.GlobalOf(start + count - 1);
            // A run is taken whole or not at all. Block numbers are consecutive, so two valid ends
            // on one chip vouch for everything between. On a chip of 1024 blocks, 30 blocks from
            // block 1000 would end at 1029, so none is added, while the blocks of earlier runs
            // stay in the chain.
            if (first < 0 || last < 0 || ChipOf(start) != ChipOf(start + count - 1)) {
                chain.run_problem = "run " + std::to_string(k) + " leaves the chips";
                break;
            }
            for (int b = 0; b < count; ++b) chain.blocks.push_back(start + b);
        }
        // Set only when nothing else stopped the walk, so the first cause is kept. Broken chains
        // are stored too, with the blocks found so far.
        if (!chain.ended && chain.run_problem.empty()) chain.run_problem = "no end mark";
        scan.chains.push_back(std::move(chain));
    }
}

void ReadRootTable(Scan& scan) {
    const Geometry& g = scan.geometry;
    Table root;
    root.block = 0;
    root.path = "/";
    const int image_slots =
        static_cast<int>(scan.lists[0].size()) * g.BlockBytes0() / kFdtEntryBytes;
    // The smallest limit wins, so the table has no slot beyond the blocks its list names. An empty
    // list gives a root with no slots.
    root.capacity = std::min({g.entry_capacity, image_slots, kMaxEntries});
    root.bytes.assign(static_cast<std::size_t>(root.capacity) * kFdtEntryBytes, 0);
    (void)scan.Note(ReadSpread(g, scan.lists[0], root.bytes));
    // The root has to be at index 0, with subdirectories appended after it. It is added even when
    // its read failed, so the caller must look at Failed() first.
    scan.tables.clear();
    scan.tables.push_back(std::move(root));
}

// The length is counted by hand because a name that fills the field has no terminating zero. k
// must be a slot inside the table.
std::string SlotName(const std::vector<std::uint8_t>& table, int k) {
    const std::size_t at = static_cast<std::size_t>(k) * kFdtEntryBytes;
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(kFdtNameBytes) && table[at + n] != 0) ++n;
    return HostNameOf(std::string_view(reinterpret_cast<const char*>(table.data() + at), n));
}

}  // namespace velk::check
