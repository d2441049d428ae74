#include "tables/batch.h"

#include "media/batch.h"
#include "tables/fat.h"
#include "tables/fdt.h"

namespace velk {

namespace {

void Forget() {
    DropHeldDirectories();
    DropHeldFat();
    DropHeldSystemBlock();
    SetBatchActive(false);
}

}  // namespace

bool BeginBatch() {
    if (BatchActive()) return false;
    Forget();
    SetBatchActive(true);
    return true;
}

Status CommitBatch() {
    if (!BatchActive()) return Status::NoTable;
    Status status = CommitHeldDirectories();
    if (status == Status::Ok) status = CommitHeldFat();
    if (status == Status::Ok) status = CommitHeldSystemBlock();
    Forget();
    return status;
}

bool AbortBatch() {
    if (!BatchActive()) return false;
    Forget();
    return true;
}

}  // namespace velk
