// Writing a host file into the current directory: find it on the host, make room
// (asking before a replacement), allocate a chain, fill the new entry, stream the
// bytes block by block, then commit tables and system block.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "device/primitives.h"
#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/host_lookup.h"
#include "fileops/names.h"
#include "fileops/transfer_poll.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"
#include "platform/descriptor_file.h"
#include "platform/platform.h"
#include "tables/allocate.h"
#include "tables/batch.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "wire/byte_order.h"
#include "wire/name_kind.h"

namespace velk {

namespace {

constexpr const char* kReplaceFileText = "File already exist,are you sure to replace the file?";

// The slot for the new entry, after a confirmed replacement of the entry of the same
// name.
SlotChoice ChooseFileSlot(std::string_view name) {
    int k = FindSlotForNew(name);
    if (k < 0) return {-1, Outcome::NoFreeSlot};
    if (IsFreeSlot(k)) return {k};
    if (platform::ShowMessageBox(kReplaceFileText, platform::kStyleYesNoWarning) !=
        platform::kAnswerYes) {
        return {-1, Outcome::Declined};
    }
    const Outcome deleted = del_file_Flash(std::string(name).c_str());
    if (deleted == Outcome::FlashFailed) return {-1, deleted};
    if (deleted != Outcome::Done) return {-1, Outcome::Declined};
    k = FindSlotForNew(name);
    if (k < 0) return {-1, Outcome::NoFreeSlot};
    return IsFreeSlot(k) ? SlotChoice{k} : SlotChoice{-1, Outcome::Declined};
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
    PutSlotName(k, name);
}

// Stops at the first step that fails: a system block is never written over tables
// that did not reach the flash whole.
Status Commit(std::int32_t free_bytes, std::int32_t stored_size) {
    MediaState& m = Media();
    if (const Status s = StoreFDT(m.current_dir); s != Status::Ok) return s;
    if (const Status s = StoreFat(); s != Status::Ok) return s;
    m.space.free_counter = free_bytes - RoundUpToBlocks(stored_size);
    return CommitSystemBlock();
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

// True when no byte follows what was read.
bool AtHostEnd(platform::HostFile& file) {
    if (file.AtEnd()) return true;
    std::array<std::uint8_t, 1> more{};
    return file.Read(more) == 0;
}

}  // namespace

Outcome WriteChainFromFile(void* window, int chain_slot, const HostOpener& open, int size,
                           std::int64_t host_size) {
    if (size == 0) return Outcome::Done;
    // Left uncleared: every block is filled, by the file and then zeros, before it is
    // written, and a small file would clear the whole buffer for nothing.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxBlockBytes);
    const std::span<std::uint8_t> block(buffer.get(), kMaxBlockBytes);
    std::array<std::uint8_t, kPageBytes> page{};

    // The new chain's blocks are erased again and freed, so that free blocks stay
    // erased; a release that fails is the outcome, whatever stopped the stream.
    const int record = RecordStartingAt(RunZeroStart(chain_slot));
    const auto release = [record](Outcome why) {
        if (record >= 0 && ReleaseChain(record) != Status::Ok) return Outcome::FlashFailed;
        return why;
    };
    auto file = open();
    if (!file) return release(Outcome::HostFailed);

    const bool pcm = ChainKind(chain_slot) == fat::kKindPcm;
    Outcome outcome = Outcome::Done;
    std::int64_t host_bytes = 0;
    bool stopped = false;  // quit, or chips the walk cannot fill: not the file's end
    WalkChain(chain_slot, [&](int address) {
        const int pages = Media().chips[static_cast<std::size_t>(ChipOf(address))].pages_per_block;
        if (pages < 1 || pages * kPageBytes > kMaxBlockBytes) {
            stopped = true;
            return false;
        }
        const auto bytes = static_cast<std::size_t>(pages * kPageBytes);
        bool short_read = false;
        if (pcm) {
            std::fill(block.begin(), block.end(), std::uint8_t{0});
            for (int k = 0; k < pages; ++k) {
                page.fill(0);
                const auto piece = std::span(page).first(kPcmPieceBytes);
                const std::size_t got = file->Read(piece);
                host_bytes += static_cast<std::int64_t>(got);
                short_read |= got < piece.size();
                std::copy(piece.begin(), piece.end(), block.begin() + k * kPageBytes);
            }
        } else {
            const std::size_t got = file->Read(std::span(block).first(bytes));
            // Past the file's end the block holds zeros, never the block before's bytes.
            std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.end(),
                      std::uint8_t{0});
            host_bytes += static_cast<std::int64_t>(got);
            short_read = got < bytes;
        }
        if (short_read && !file->AtEnd()) {  // a host read error, not the end
            outcome = Outcome::HostFailed;
            return false;
        }
        if (EraseIfDeferred(address) != Status::Ok ||
            WriteBlock(address, block.data()) != Status::Ok) {
            outcome = Outcome::FlashFailed;
            return false;
        }
        if (file->AtEnd()) return false;
        platform::SendTransferStep(window, static_cast<int>(bytes));
        stopped = !KeepGoingAfterBlock(window, outcome);
        return !stopped;
    });
    // A file that shrank would be stored with an erased tail, one that grew cut short,
    // both passing for the file: it is refused and its chain released instead.
    if (outcome == Outcome::Done && !stopped && (host_bytes != host_size || !AtHostEnd(*file))) {
        outcome = Outcome::HostFailed;
    }
    file.reset();
    return outcome == Outcome::Done ? outcome : release(outcome);
}

namespace {

// host_name: what the entry is called (the host file's own name for the plain call).
Outcome WriteHostEntry(void* window, const HostOpener& open, std::string_view host_name,
                       const platform::HostEntry& facts, int dir) {
    MediaState& m = Media();
    if (!IsStorableName(host_name)) return Outcome::BadName;
    // A folder lists with size 0, which the streamer would never open: without this
    // it would become an empty file entry.
    if ((facts.attribute & platform::kHostAttrFolder) != 0) return Outcome::HostFailed;
    const NameField name = StoredName(host_name);

    const SlotChoice chosen = ChooseFileSlot(FieldName(name));
    if (chosen.slot < 0) return chosen.outcome;
    const int k = chosen.slot;

    // A player without a system block has no free space; one that fails the read has
    // failed the write.
    const FreeSpace free = MeasureFreeSpace();
    if (IsFlashFailure(free.status)) return Outcome::FlashFailed;
    const std::string upper = UpperAscii(host_name.substr(0, kFdtNameBytes));
    const NameKind kind = NameKindOf(host_name);
    const bool pcm = kind == NameKind::Pcm;
    const std::int64_t to_store = pcm ? PackedPcmSize(facts.size) : facts.size;
    if (free.bytes < to_store) return Outcome::NoSpace;
    const auto stored_size = static_cast<std::int32_t>(to_store);

    const Allocation chain = AllocateChain(stored_size, upper.c_str());
    if (chain.status != Status::Ok) return OutcomeOf(chain.status);
    if (chain.slot < 0) return Outcome::NoChain;
    auto entry = FatSlot(chain.slot);
    if (kind == NameKind::Other) entry[fat::kKind] = fat::kKindOther;
    const std::int32_t entry_size =
        entry[fat::kKind] == fat::kKindPcm
            ? static_cast<std::int32_t>(LoadBe24(entry, fat::kSectors)) * kPageBytes
            : stored_size;

    FillFileEntry(k, facts, name, entry_size, RunZeroStart(chain.slot));
    platform::SendTransferRange(window, m.chips[0].pages_per_block, TransferUnits(entry_size));
    const Outcome streamed = WriteChainFromFile(window, chain.slot, open, entry_size, facts.size);
    if (streamed != Outcome::Done) {
        // The new record and entry go; the streamer has released the chain already.
        const Status reloaded = LoadTables(dir);
        return reloaded == Status::Ok ? streamed : OutcomeOf(reloaded);
    }
    if (const Status s = Commit(free.bytes, stored_size); s != Status::Ok) return OutcomeOf(s);
    return Outcome::Done;
}

HostOpener OpenForReading(const char* host_path) {
    return [path = std::string(host_path)] { return platform::HostFile::Open(path, "rb"); };
}

// The names a host file of a folder could have, and no other.
bool IsHostFileName(std::string_view name) {
    return !IsLinkName(name) && name.find('/') == std::string_view::npos &&
           name.find(platform::kPathSeparator) == std::string_view::npos;
}

}  // namespace

Outcome Write_A_File_To_Flash(void* window, const char* host_path) {
    const HostPathParts parts = SplitHostPath(host_path);
    const int dir = Media().current_dir;
    if (const Status s = LoadCurrentTables(); s != Status::Ok) return OutcomeOf(s);
    platform::HostEntry facts;
    if (!FindHostEntry(parts, facts)) return Outcome::NotFound;
    return WriteHostEntry(window, OpenForReading(host_path), parts.name, facts, dir);
}

Outcome WriteHostFileAs(void* window, const char* host_path, const char* name) {
    const std::string_view wanted(name);
    const int dir = Media().current_dir;
    if (const Status s = LoadCurrentTables(); s != Status::Ok) return OutcomeOf(s);
    if (!IsHostFileName(wanted)) return Outcome::BadName;
    platform::HostEntry facts;
    if (!platform::HostPathFacts(host_path, facts)) return Outcome::NotFound;
    return WriteHostEntry(window, OpenForReading(host_path), wanted, facts, dir);
}

Outcome WriteHostDescriptorAs(void* window, int fd, const char* name) {
    const std::string_view wanted(name);
    const int dir = Media().current_dir;
    if (const Status s = LoadCurrentTables(); s != Status::Ok) return OutcomeOf(s);
    if (!IsHostFileName(wanted)) return Outcome::BadName;
    platform::HostEntry facts;
    if (fd < 0 || !platform::HostDescriptorFacts(fd, std::string(wanted), facts))
        return Outcome::NotFound;
    const HostOpener borrow = [fd]() -> std::unique_ptr<platform::HostFile> {
        return std::make_unique<platform::DescriptorFile>(fd);
    };
    return WriteHostEntry(window, borrow, wanted, facts, dir);
}

}  // namespace velk
