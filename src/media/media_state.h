// The library's one module-level state: everything it knows of the player lives
// here, in fixed-size tables, from library load to unload. Every operation reloads
// from flash what it relies on; nothing here is trusted across calls.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "platform/platform.h"
#include "velk/velk.h"
#include "wire/block_address.h"
#include "wire/fat_layout.h"
#include "wire/fdt_layout.h"
#include "wire/geometry.h"
#include "wire/name_kind.h"
#include "wire/system_area.h"
#include "wire/system_block_layout.h"
#include "wire/token.h"

namespace velk {

// Geometry and identity of one chip (filled from the geometry table by device code).
struct ChipInfo {
    std::int32_t megabytes = 0;
    std::int32_t blocks = 0;
    std::int32_t pages_per_block = 0;
    std::int32_t page_bytes = 0;
    std::int32_t fdt_blocks = 0;
    std::int32_t block_bytes = 0;
    std::int32_t directory_entries = 0;
    std::array<char, 16> maker_text{};
    std::array<char, 8> second_text{};
    std::uint8_t maker_code = 0;
    std::uint8_t device_code = 0;
};

struct SpaceRecord {
    std::array<std::int32_t, kMaxChips> chip_free_bytes{};  // set by the space query
    std::int32_t free_counter = 0;  // free bytes as the system block keeps them
    std::int32_t chip_count = 0;    // 0..4
};

// How the library's own block reads and writes group their transfers. Paged (the
// default) is what the player's desktop software and its driver have always seen: a
// token and a read per page, one transfer per page written, the chips identified before
// every block read. Fast moves a block as one read token and one read, or one write
// setup and one transfer, and identifies the chips once while the link is held: the
// reply is kept and applied again in place of each identification, so the records come
// out as a fresh one would leave them. Opening or closing the link, or any transfer that
// fails or moves another count than asked, drops the kept reply.
struct LinkMode {
    bool fast = false;
    bool id_held = false;
    std::array<std::uint8_t, kReplyBytes> id_reply{};
};

struct MediaState {
    platform::Handle device_handle = platform::kInvalidHandle;
    LinkMode link_mode{};
    std::array<ChipInfo, kMaxChips> chips{};
    SpaceRecord space{};
    std::int32_t first_fdt_block = 1;
    std::int32_t first_fat_block = 2;
    std::int32_t fdt_block_count = 0;
    std::int32_t fat_block_count = 0;
    std::int32_t fat_bytes = 0;
    std::int32_t total_blocks = 0;
    std::int32_t entry_capacity = 0;  // directory-entry capacity; set by the system block load
    std::array<std::uint8_t, kBadBlockTableBytes> bad_block_table{};
    std::array<std::uint16_t, kListSlots> fdt_block_list{};
    std::array<std::uint16_t, kListSlots> fat_block_list{};
    std::array<std::uint16_t, kListSlots> third_block_list{};
    std::array<std::uint8_t, kSystemBlockBytes> system_block{};
    // Inside a batch: the bytes of system_block written since it last held the held block 0
    // byte for byte (its last load or store): empty while it does. Whatever writes
    // system_block adds what it wrote (SystemBlockWritten), or the whole block.
    struct WrittenRange {
        int from = 0;
        int to = kSystemBlockBytes;
        bool empty() const { return from >= to; }
    };
    WrittenRange system_block_written;
    // Counts the changes of system_block's bitmap (a block marked, the image read or copied
    // in): the free space counted at one count holds until the next.
    std::uint64_t bitmap_version = 0;
    std::array<std::uint8_t, kBitmapBytes> working_bitmap{};
    std::array<std::uint8_t, kMaxEntries * kFatEntryBytes> fat_image{};
    std::array<std::uint8_t, kMaxEntries * kFdtEntryBytes> fdt_image{};
    // Inside a batch: the directory whose held table fdt_image holds byte for byte (as
    // its last load or store left it) but for the slots FdtSlot handed out since, or -1.
    // Whatever writes fdt_image other than through FdtSlot sets it to -1.
    int fdt_image_mirrors = -1;
    std::array<FdtRecord, kMaxEntries> fdt_records{};
    // Inside a batch: fat_image holds the held allocation table as its last load or store
    // left it, but for the slots FatSlot handed out since. Whatever writes fat_image other
    // than through FatSlot clears it.
    bool fat_image_mirrors = false;
    std::int32_t current_dir = 0;  // start block of the current directory; 0 = root
};

// The one instance. Defined here, not in a source file of this folder, because the
// device layer below reads the device handle, the chip records and the link mode too; it
// only reads and writes this data, it never calls into the media layer.
inline MediaState& Media() {
    static MediaState state;
    return state;
}

// Bytes [from, to) of the system block image were written. A whole-block writer resets
// system_block_written to its default instead.
inline void SystemBlockWritten(int from, int to) {
    MediaState::WrittenRange& w = Media().system_block_written;
    w = w.empty() ? MediaState::WrittenRange{from, to}
                  : MediaState::WrittenRange{std::min(w.from, from), std::max(w.to, to)};
}
// The image holds the held block 0 byte for byte again.
inline void SystemBlockMirrored() {
    Media().system_block_written = {0, 0};
}

// The chips must be asked again before the next block read (see LinkMode).
inline void DropHeldIdentification() {
    Media().link_mode.id_held = false;
}

// Back to the state of a freshly loaded library (the open link is left alone).
// Tests call it between cases. Member by member: a temporary MediaState would put
// most of a megabyte on the stack.
inline void ResetMediaState() {
    MediaState& m = Media();
    m.chips.fill(ChipInfo{});
    m.space = SpaceRecord{};
    m.first_fdt_block = 1;
    m.first_fat_block = 2;
    m.fdt_block_count = 0;
    m.fat_block_count = 0;
    m.fat_bytes = 0;
    m.total_blocks = 0;
    m.entry_capacity = 0;
    m.bad_block_table.fill(0);
    m.fdt_block_list.fill(0);
    m.fat_block_list.fill(0);
    m.third_block_list.fill(0);
    m.system_block.fill(0);
    m.system_block_written = {};
    ++m.bitmap_version;
    m.working_bitmap.fill(0);
    m.fat_image.fill(0);
    m.fdt_image.fill(0);
    m.fdt_image_mirrors = -1;
    m.fdt_records.fill(FdtRecord{});
    m.fat_image_mirrors = false;
    m.current_dir = 0;
    m.link_mode = LinkMode{};
}

}  // namespace velk
