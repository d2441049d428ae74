// Reading a file of the current directory into a host file of the same name in
// the host's current folder (or one the caller names); PCM recordings are unpacked from
// 504-in-512 pages.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fileops/entries.h"
#include "fileops/fileops.h"
#include "fileops/names.h"
#include "fileops/transfer_poll.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "platform/descriptor_file.h"
#include "platform/platform.h"
#include "tables/fat.h"
#include "tables/fdt.h"

namespace velk {

namespace {

// Appends a block's worth of the file to the host file; false when the host
// refused bytes.
bool AppendBlock(platform::HostFile& file, std::span<const std::uint8_t> block, bool pcm,
                 std::int64_t& page_count, std::int64_t remaining) {
    if (!pcm) {
        const std::int64_t n =
            std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), remaining);
        return n <= 0 || file.Write(block.first(static_cast<std::size_t>(n)));
    }
    std::array<std::uint8_t, kPcmPieceBytes> piece{};
    for (std::size_t at = 0; at + kPageBytes <= block.size(); at += kPageBytes) {
        const auto page = block.subspan(at, kPcmPieceBytes);
        std::copy(page.begin(), page.end(), piece.begin());
        if (!file.Write(piece)) return false;
        page_count -= kPageBytes;
        if (page_count <= 0) break;
    }
    return true;
}

bool IsListed(int entry_index) {
    return entry_index >= 0 && entry_index < std::min(ListedCount(), CurrentCapacity());
}

}  // namespace

Outcome ReadChainToFile(void* window, int entry_index, const std::string& host_path) {
    if (!IsListed(entry_index)) return Outcome::NotFound;
    const std::string name(RecordName(Media().fdt_records[static_cast<std::size_t>(entry_index)]));
    // The name comes from the player: it must not lead outside the target folder.
    if (host_path.empty() && !IsSafeHostName(name)) return Outcome::BadName;
    return ReadChainToHost(window, entry_index, [path = host_path.empty() ? name : host_path] {
        return platform::HostFile::Open(path, "wb");
    });
}

Outcome ReadChainToHost(void* window, int entry_index, const HostOpener& open) {
    std::vector<std::uint8_t> block(kMaxBlockBytes);
    if (!IsListed(entry_index)) return Outcome::NotFound;
    const FdtRecord record = Media().fdt_records[static_cast<std::size_t>(entry_index)];
    const int chain = FindChainSlot(record.start_block);
    // An entry whose chain is gone (a damaged allocation table) has no bytes to give;
    // an empty host file would pass for it.
    if (chain < 0 && record.size > 0) return Outcome::NoTable;
    auto file = open();
    if (!file) return Outcome::HostFailed;
    if (chain < 0) return file->Close() ? Outcome::Done : Outcome::HostFailed;

    std::int64_t remaining = record.size;
    std::int64_t page_count = record.size;
    // Unpack what the writer packed: it marks the chain, whatever the name says now.
    const bool pcm = ChainKind(chain) == fat::kKindPcm;

    Outcome outcome = Outcome::Done;
    WalkChain(chain, [&](int address) {
        std::fill(block.begin(), block.end(), std::uint8_t{0});
        // A block that did not arrive whole must not pass for the file's bytes.
        if (FlashBlockRead(address, block.data()) != Status::Ok) {
            outcome = Outcome::FlashFailed;
            return false;
        }
        // The read identified the chips again; take the geometry it found.
        const int pages = Media().chips[static_cast<std::size_t>(ChipOf(address))].pages_per_block;
        if (pages < 1 || pages * kPageBytes > kMaxBlockBytes) return false;
        const int bytes = pages * kPageBytes;
        platform::SendTransferStep(window, bytes);
        const auto data =
            std::span<const std::uint8_t>(block).first(static_cast<std::size_t>(bytes));
        if (!AppendBlock(*file, data, pcm, page_count, remaining)) {
            outcome = Outcome::HostFailed;
            return false;
        }
        remaining -= bytes;
        page_count = remaining;
        return KeepGoingAfterBlock(window, outcome);
    });
    if (!file->Close() && outcome == Outcome::Done) outcome = Outcome::HostFailed;
    return outcome;
}

namespace {

// The listed entry name, its transfer announced; -1 with the outcome when there is none.
int FindToRead(void* window, const char* name, Outcome& outcome) {
    const MediaState& m = Media();
    if (const Status s = LoadCurrentTablesToRead(); s != Status::Ok) {
        outcome = s == Status::NoTable ? Outcome::NotFound : OutcomeOf(s);
        return -1;
    }
    const int i = FindListed(name);
    if (i < 0) {
        outcome = Outcome::NotFound;
        return -1;
    }
    platform::SendTransferRange(window, m.chips[0].pages_per_block,
                                TransferUnits(m.fdt_records[static_cast<std::size_t>(i)].size));
    return i;
}

Outcome ReadFile(void* window, const char* name, const std::string& host_path) {
    Outcome outcome = Outcome::Done;
    const int i = FindToRead(window, name, outcome);
    return i < 0 ? outcome : ReadChainToFile(window, i, host_path);
}

}  // namespace

Outcome Read_A_File_From_Flash(void* window, const char* name) {
    return ReadFile(window, name, {});
}

Outcome ReadFileToHostPath(void* window, const char* name, const char* host_path) {
    // An empty path would mean the entry's own name in the current folder.
    if (*host_path == '\0') return Outcome::HostFailed;
    return ReadFile(window, name, host_path);
}

Outcome ReadFileToHostDescriptor(void* window, const char* name, int fd) {
    if (fd < 0) return Outcome::HostFailed;
    Outcome outcome = Outcome::Done;
    const int i = FindToRead(window, name, outcome);
    if (i < 0) return outcome;
    return ReadChainToHost(window, i, [fd]() -> std::unique_ptr<platform::HostFile> {
        return std::make_unique<platform::DescriptorFile>(fd);
    });
}

}  // namespace velk
