// Writing a host file into the current directory: find it on the host, make room
// (asking before a replacement), allocate a chain, fill the new entry, stream the
// bytes block by block, then commit tables and system block.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "device/byte_order.h"
#include "device/primitives.h"
#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/host_lookup.h"
#include "fileops/names.h"
#include "fileops/transfer_poll.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"
#include "platform/platform.h"
#include "tables/allocate.h"
#include "tables/fat.h"
#include "tables/fdt.h"

namespace velk {

namespace {

constexpr const char* kReplaceFileText = "File already exist,are you sure to replace the file?";
constexpr int kDeclined = -4;
constexpr int kNoFreeSlot = -5;

// The slot for the new entry, after a confirmed replacement of the entry of the
// same name. kDeclined when the user said no, kNoFreeSlot when the table is full.
int ChooseFileSlot(std::string_view name) {
    int k = FindSlotForNew(name);
    if (k < 0) return kNoFreeSlot;
    if (IsFreeSlot(k)) return k;
    if (platform::ShowMessageBox(kReplaceFileText, platform::kStyleYesNoWarning) !=
        platform::kAnswerYes) {
        return kDeclined;
    }
    if (del_file_Flash(std::string(name).c_str()) != 1) return kDeclined;
    k = FindSlotForNew(name);
    if (k < 0) return kNoFreeSlot;
    return IsFreeSlot(k) ? k : kDeclined;
}

void FillFileEntry(int k, const platform::HostEntry& facts, const NameField& name,
                   std::int32_t entry_size, int start) {
    FdtRecord& record = Media().fdt_records[static_cast<std::size_t>(k)];
    record = FdtRecord{};
    record.attribute = static_cast<std::uint8_t>(facts.attribute & 0xFF);
    record.size = entry_size;
    std::memcpy(record.name, name.data(), name.size());
    record.start_block = static_cast<std::uint16_t>(start);

    std::uint16_t time = 0;
    std::uint16_t date = 0;
    PackLocalTime(facts.write_time, time, date);
    auto slot = FdtSlot(k);
    std::fill(slot.begin(), slot.end(), std::uint8_t{0});
    slot[fdt::kAttribute] = record.attribute;
    StoreLe32(slot, fdt::kSize, static_cast<std::uint32_t>(entry_size));
    StoreLe16(slot, fdt::kTime, time);
    StoreLe16(slot, fdt::kDate, date);
    StoreLe16(slot, fdt::kStartBlock, static_cast<std::uint32_t>(start));
    std::copy(name.begin(), name.end(), slot.begin() + fdt::kName);
}

void Commit(std::int32_t free_bytes, std::int32_t stored_size) {
    MediaState& m = Media();
    StoreFDT(m.current_dir);
    StoreFat();
    m.space.free_counter = free_bytes - RoundUpToBlocks(stored_size);
    CommitSystemBlock();
}

// The record the streamer releases the chain through.
int RecordStartingAt(int start) {
    const int capacity = CurrentCapacity();
    for (int k = 0; k < capacity; ++k) {
        const FdtRecord& record = Media().fdt_records[static_cast<std::size_t>(k)];
        if (record.name[0] != 0 && record.start_block == start) return k;
    }
    return -1;
}

}  // namespace

int WriteChainFromFile(void* window, int chain_slot, const std::string& host_path, int size) {
    std::vector<std::uint8_t> block(kMaxBlockBytes);
    std::array<std::uint8_t, kPageBytes> page{};
    if (size == 0) return 0;

    const int record = RecordStartingAt(ChainStart(chain_slot));
    const auto release = [record] {
        if (record >= 0) ReleaseChain(record);
    };
    auto file = platform::HostFile::Open(host_path, "rb");
    if (!file) {
        release();
        return -1;
    }

    const bool pcm = ChainKind(chain_slot) == fat::kKindPcm;
    int result = 0;
    WalkChain(chain_slot, [&](int address) {
        const int pages = Media().chips[static_cast<std::size_t>(ChipOf(address))].pages_per_block;
        if (pages < 1 || pages * kPageBytes > kMaxBlockBytes) return false;
        const auto bytes = static_cast<std::size_t>(pages * kPageBytes);
        std::fill(block.begin(), block.end(), std::uint8_t{0});
        bool short_read = false;
        if (pcm) {
            for (int k = 0; k < pages; ++k) {
                page.fill(0);
                const auto piece = std::span(page).first(kPcmPieceBytes);
                short_read |= file->Read(piece) < piece.size();
                std::copy(piece.begin(), piece.end(), block.begin() + k * kPageBytes);
            }
        } else {
            short_read = file->Read(std::span(block).first(bytes)) < bytes;
        }
        if (short_read && !file->AtEnd()) {  // a host read error, not the end
            result = -1;
            return false;
        }
        FlashBlockWrite(address, block.data());
        if (file->AtEnd()) return false;
        platform::SendTransferStep(window, static_cast<int>(bytes));
        return KeepGoingAfterBlock(window, result);
    });
    file.reset();
    if (result != 0) release();
    return result;
}

int Write_A_File_To_Flash(void* window, const char* host_path) {
    const HostPathParts parts = SplitHostPath(host_path);
    MediaState& m = Media();
    const int dir = m.current_dir;
    if (LoadFDT(dir) != Status::Ok) return -3;  // no player table: nowhere to store anything
    LoadFat();

    platform::HostEntry facts;
    if (!FindHostEntry(parts, facts)) return -2;
    if (!IsStorableName(parts.name)) return -2;
    // A folder lists with size 0, which the streamer would never open: without this
    // it would become an empty file entry.
    if ((facts.attribute & platform::kHostAttrFolder) != 0) return -1;
    const NameField name = StoredName(parts.name);

    const int k = ChooseFileSlot(FieldName(name));
    if (k == kNoFreeSlot) return -5;
    if (k == kDeclined) return 0;

    const std::int32_t free_bytes = check_Flash_fat_space();
    const std::string upper = UpperCased(parts.name);
    const bool pcm = IsPcmUpper(upper);
    const std::int64_t to_store = pcm ? PackedPcmSize(facts.size) : facts.size;
    if (free_bytes < to_store) return -3;
    const auto stored_size = static_cast<std::int32_t>(to_store);

    const int chain = AllocateChain(stored_size, upper.c_str()).slot;
    if (chain < 0) return 0;
    auto entry = FatSlot(chain);
    if (!pcm && !IsMp3Upper(upper)) entry[fat::kKind] = fat::kKindOther;
    const std::int32_t entry_size =
        entry[fat::kKind] == fat::kKindPcm
            ? static_cast<std::int32_t>(LoadBe24(entry, fat::kSectors)) * kPageBytes
            : stored_size;

    FillFileEntry(k, facts, name, entry_size, ChainStart(chain));
    platform::SendTransferRange(window, m.chips[0].pages_per_block, TransferUnits(entry_size));
    const int result = WriteChainFromFile(window, chain, host_path, entry_size);
    if (result != 0) {
        LoadFDT(dir);
        LoadFat();
        return result;
    }
    Commit(free_bytes, stored_size);
    return 0;
}

}  // namespace velk
