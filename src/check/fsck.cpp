#include "check/fsck.h"

#include "check/checker.h"
#include "check/repair_writes.h"

namespace velk::check {
namespace detail {

void Checker::Report(std::string kind, std::string where, std::string what, bool repairable) {
    damaged_ = true;
    if (!repairable) unrepairable_ = true;
    Finding f{std::move(kind), std::move(where), std::move(what), repairable,
              repair_ && repairable};
    if (report_) report_(f);
}

// A read that fails ends the check where it stands, before anything is repaired: what a
// read did not deliver would pass for damage, and the repair would drop sound entries.
Outcome Checker::Run() {
    if (!IdentifyAndReadSystem(scan_)) return Outcome::NoPlayer;
    const bool system_usable = CheckSystemArea();
    if (scan_.Failed()) return Outcome::NoPlayer;
    if (!system_usable) return Outcome::Unrepairable;
    if (!rebuild_system_) CheckBitmapCopies();
    ReadAllocationTable(scan_);
    ReadRootTable(scan_);
    if (scan_.Failed()) return Outcome::NoPlayer;
    ClaimChainBlocks();
    CheckFatPacking();
    WalkTree();
    if (scan_.Failed()) return Outcome::NoPlayer;
    CheckOrphans();
    BuildBitmapAndCounter();
    CheckFreeBlocksErased();
    if (scan_.Failed()) return Outcome::NoPlayer;
    if (repair_ && ApplyRepair() != Status::Ok) return Outcome::NoPlayer;
    if (unrepairable_) return Outcome::Unrepairable;
    return damaged_ ? Outcome::Damaged : Outcome::Clean;
}

}  // namespace detail

Outcome CheckMedia(bool repair, const Reporter& report, FreeScan free_scan) {
    detail::Checker checker(repair, report, free_scan);
    const Outcome outcome = checker.Run();
    // Whatever was read or written, the library's own state is reloaded from flash; a
    // player that fails that read is no player the check can vouch for.
    if (IsFlashFailure(ResetTablesAfterCheck())) return Outcome::NoPlayer;
    return outcome;
}

}  // namespace velk::check
