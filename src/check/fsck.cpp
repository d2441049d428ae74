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

Outcome Checker::Run() {
    if (!IdentifyAndReadSystem(scan_)) return Outcome::NoPlayer;
    if (!CheckSystemArea()) return Outcome::Unrepairable;
    if (!rebuild_system_) CheckBitmapCopies();
    ReadAllocationTable(scan_);
    ReadRootTable(scan_);
    ClaimChainBlocks();
    CheckFatPacking();
    WalkTree();
    CheckOrphans();
    BuildBitmapAndCounter();
    CheckFreeBlocksErased();
    if (repair_) ApplyRepair();
    if (unrepairable_) return Outcome::Unrepairable;
    return damaged_ ? Outcome::Damaged : Outcome::Clean;
}

}  // namespace detail

Outcome CheckMedia(bool repair, const Reporter& report) {
    detail::Checker checker(repair, report);
    const Outcome outcome = checker.Run();
    // Whatever was read or written, the library's own state is reloaded from flash.
    ResetTablesAfterCheck();
    return outcome;
}

}  // namespace velk::check
