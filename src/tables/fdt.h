// The directory table (FDT): entries on flash, host records, the current directory.
//
// One table is in memory at a time, as the raw image (slots as they lie on flash) and
// as the host records. The root spans the blocks of the FDT block list; a subdirectory
// is the one block at its start block.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/status.h"
#include "media/media_state.h"
#include "wire/fdt_layout.h"
#include "wire/name_kind.h"

namespace velk {

// Slot k (0..2047) of the raw image, to write: the slot is logged as changed, so that
// the next load inside a batch restores or decodes it again. ReadFdtSlot only reads.
std::span<std::uint8_t, kFdtEntryBytes> FdtSlot(int k);
inline std::span<const std::uint8_t, kFdtEntryBytes> ReadFdtSlot(int k) {
    assert(k >= 0 && k < kMaxEntries);
    return std::span<const std::uint8_t, kFdtEntryBytes>(
        Media().fdt_image.data() + static_cast<std::size_t>(k) * kFdtEntryBytes, kFdtEntryBytes);
}

// A record's or slot's name, read up to its first zero byte or its 117 bytes. Records
// and these two hold a name as the host sees it (wire/stored_name.h).
std::string_view RecordName(const FdtRecord& record);
std::string SlotName(int k);
// SlotName(k) == name and RecordName(record) == name, for a scan of many slots or
// records for one name: the name is laid out once as the field would hold it, and most
// fields are told apart by their first eight bytes.
class NameMatch {
  public:
    NameMatch(std::string_view name, bool in_slots);
    bool InSlot(int k) const { return In(reinterpret_cast<const char*>(ReadFdtSlot(k).data())); }
    bool InRecord(const FdtRecord& record) const { return In(record.name); }

  private:
    static constexpr std::size_t kHead = 8;

    bool In(const char* field) const {
        if (!possible_) return false;
        if (!plain_) return InSlowly(field);
        if (compared_ < kHead) return std::memcmp(field, field_.data(), compared_) == 0;
        std::array<char, kHead> head{};
        std::memcpy(head.data(), field, kHead);
        return head == head_ &&
               std::memcmp(field + kHead, field_.data() + kHead, compared_ - kHead) == 0;
    }
    bool InSlowly(const char* field) const;

    std::string_view name_;
    bool in_slots_ = false;
    bool possible_ = true;      // a name no field can hold matches none
    bool plain_ = true;         // false: the first byte has two stored forms, compared slowly
    std::size_t compared_ = 0;  // the name and the zero after it, at most the field
    std::array<char, kFdtNameBytes> field_{};
    std::array<char, kHead> head_{};
};

// Writes the host name field name into slot k as it is stored.
void PutSlotName(int k, std::span<const char, kFdtNameBytes> name);

// Loads the table of dir (a start block; 0 is the root) into the raw image and the
// host records. NoTable, with nothing in memory changed, when the geometry is not
// established, the directory-entry capacity exceeds the 2048-slot images, dir names
// no block of a present chip or one of the reserved blocks (system block, table
// lists, bad blocks), or the FDT block list names the system block, no block of a
// present chip, or a block of another size than chip 0's. A block that could not be
// read gives its failure, with the image and the records all zero.
Status LoadFDT(int dir);

// The records may have been written other than beside their slots through FdtSlot (they
// were handed out, say): the next LoadFDT decodes every listed slot again, as outside a
// batch. Inside a batch a load decodes again only the records of the slots FdtSlot
// handed out since the last load, so whatever writes a record without its slot calls
// this, as whatever writes the image other than through FdtSlot clears
// fdt_image_mirrors.
void ForgetDecodedRecords();

// Writes the raw image back as the table of dir: each block erased, then written,
// with a 1 ms pause after each. NoTable, with nothing written, for the same reasons
// as LoadFDT; otherwise the first failed step, after which nothing more is sent.
Status StoreFDT(int dir);

// Inside a batch (media/batch.h) LoadFDT gives the table as the last load or store of
// the batch left it, and StoreFDT keeps the image for the commit instead of writing
// it; each directory is held apart, so a change of directory or a walk through a tree
// never loses a table still to store. CommitHeldDirectories writes every table the
// batch stored, the root first, then forgets them all (the first failure stops it);
// DropHeldDirectories forgets them unwritten; DropHeldDirectory forgets the table at
// block, whose block has been erased and freed.
Status CommitHeldDirectories();
void DropHeldDirectories();
// Appends the blocks CommitHeldDirectories would erase, in its order.
void AddHeldDirectoryBlocks(std::vector<std::uint16_t>& blocks);
void DropHeldDirectory(int block);

// Slots of the table of dir: the directory-entry capacity for the root (never more
// than 2048), one block's worth for a subdirectory; 0 when dir names no usable block.
int TableCapacity(int dir);

// Listed records: those before the first record whose name starts with 0.
int ListedCount();

// Makes slot k a blank slot (117 zero bytes, 11 of 0xF6).
void BlankSlot(int k);

}  // namespace velk
