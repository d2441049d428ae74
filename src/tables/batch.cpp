#include "tables/batch.h"

#include <algorithm>
#include <set>
#include <vector>

#include "device/primitives.h"
#include "media/address.h"
#include "media/batch.h"
#include "media/bitmap.h"
#include "platform/journal_link.h"
#include "platform/platform.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "tables/table_blocks.h"

namespace velk {

namespace {

std::set<int>& Deferred() {
    static std::set<int> blocks;
    return blocks;
}

void Forget() {
    DropHeldDirectories();
    DropHeldFat();
    DropHeldSystemBlock();
    Deferred().clear();
    SetBatchActive(false);
}

// The deferred blocks the committed tables still call free: a block taken again since
// (a new directory's table) keeps what the commit wrote there.
std::vector<std::uint16_t> StillFree(const std::set<int>& blocks) {
    std::vector<std::uint16_t> free;
    for (const int block : blocks) {
        if (IsBlockUsed(GlobalIndexOf(block)) == 0)
            free.push_back(static_cast<std::uint16_t>(block));
    }
    return free;
}

Status EraseAll(const std::vector<std::uint16_t>& blocks) {
    for (const std::uint16_t block : blocks) {
        if (const Status s = EraseBlock(block); s != Status::Ok) return s;
    }
    if (!blocks.empty()) platform::Sleep1ms();
    return Status::Ok;
}

}  // namespace

bool BeginBatch() {
    if (BatchActive()) return false;
    Forget();
    SetBatchActive(true);
    return true;
}

// What the commit erases, so that the journal keeps all of it at once.
std::vector<std::uint16_t> BlocksTheCommitErases() {
    std::vector<std::uint16_t> blocks;
    AddHeldDirectoryBlocks(blocks);
    AddHeldFatBlocks(blocks);
    AddHeldSystemBlocks(blocks);
    return blocks;
}

Status CommitBatch() {
    if (!BatchActive()) return Status::NoTable;
    const std::set<int> deferred = Deferred();
    if (platform::JournalRunning()) platform::RecordAheadOfErases(BlocksTheCommitErases());
    Status status = CommitHeldDirectories();
    if (status == Status::Ok) status = CommitHeldFat();
    if (status == Status::Ok) status = CommitHeldSystemBlock();
    Forget();
    if (status != Status::Ok) return status;
    const std::vector<std::uint16_t> to_erase = StillFree(deferred);
    // The tables are on the flash: from here the batch is done, and a cut must finish
    // the erases rather than roll the tables back.
    if (platform::JournalRunning() && !platform::CheckpointJournal(to_erase)) {
        return Status::TransferFailed;
    }
    return EraseAll(to_erase);
}

bool AbortBatch() {
    if (!BatchActive()) return false;
    Forget();
    return true;
}

void DeferErase(int block) {
    Deferred().insert(block);
}

Status EraseIfDeferred(int block) {
    if (Deferred().erase(block) == 0) return Status::Ok;
    return EraseBlock(block);
}

bool ErasedWhenFree(std::uint16_t address) {
    return CommittedFree(address) && !IsReservedBlock(address);
}

}  // namespace velk
