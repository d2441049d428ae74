// velk_move_entry, over the mover of fileops/move.h.
#include "exports/guarded.h"
#include "fileops/move.h"
#include "velk/velk.h"

namespace {

// With no default case, a compiler that checks enum switches can point out an enumerator added to
// MoveOutcome but not mapped here.
constexpr int MoveResult(velk::MoveOutcome o) {
    using velk::MoveOutcome;
    switch (o) {
        case MoveOutcome::Done:
            return VELK_MOVED;
        case MoveOutcome::NotFound:
            return VELK_MOVE_NOT_FOUND;
        case MoveOutcome::BadName:
            return VELK_MOVE_BAD_NAME;
        case MoveOutcome::NameTaken:
            return VELK_MOVE_NAME_TAKEN;
        case MoveOutcome::NoFreeSlot:
            return VELK_MOVE_NO_SLOT;
        case MoveOutcome::IntoItself:
            return VELK_MOVE_INTO_ITSELF;
        // Leaves the switch for the shared return below, which also catches a value outside the
        // listed enumerators.
        case MoveOutcome::Failed:
            break;
    }
    return VELK_MOVE_FAILED;
}

}  // namespace

extern "C" {

VELK_API int VELK_CALL velk_move_entry(const char* name, int to_directory, const char* new_name) {
    // An exception gives the same code as MoveOutcome::Failed, so a caller cannot tell the two
    // apart.
    return velk::Guarded([=] { return MoveResult(velk::MoveEntry(name, to_directory, new_name)); },
                         int{VELK_MOVE_FAILED});
}

}  // extern "C"
