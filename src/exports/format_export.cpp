// velk_format_quick, over the format of format/format.h.
#include "exports/guarded.h"
#include "format/format.h"
#include "media/batch.h"
#include "tables/batch.h"
#include "velk/velk.h"

extern "C" {

VELK_API int VELK_CALL velk_format_quick(void) {
    return velk::Guarded(
        [] {
            // A batch's files are on the flash but not in the bitmap there: only a format
            // that erases every free block leaves none of them behind.
            const bool batch_was_running = velk::AbortBatch();
            velk::ForgetCommittedBitmap();
            return velk::FormatFlash(batch_was_running ? velk::FreeBlocks::Every
                                                       : velk::FreeBlocks::MayHoldData);
        },
        int{VELK_FORMAT_FAILED});
}

}  // extern "C"
