// The entry of the converter module (lib/velk/convert.so): one conversion to MP3 in the
// calling thread. C linkage and plain fields only, since the module may carry a C++ runtime
// of its own; the executable finds the entry with ModuleEntry (core/module.h).
#pragma once

#include <stdint.h>  // NOLINT(modernize-deprecated-headers): read by C and C++ alike

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_CONVERT_ENTRY "velk_convert_to_mp3"

enum VelkConvertStatus {
    VELK_CONVERT_DONE = 0,
    VELK_CONVERT_FAILED = 1,   // error says why, in the decoder's words where it gave some
    VELK_CONVERT_STOPPED = 2,  // *stop became nonzero
};

struct VelkConvertJob {
    const char* source;  // the host file, by path
    int out_fd;          // an empty file open for writing and seeking; the MP3 goes there
    int vbr;             // nonzero: LAME's VBR level `value` (0..9); else `value` kbit/s
    int value;
    // A piece: nonzero `piece` takes exactly the decoded samples [from, to) (to the end when
    // `to` is 0), with frames that stand alone (no bit reservoir) and no length frame.
    int piece;
    uint64_t from;
    uint64_t to;
    // Read while the conversion runs (relaxed, atomically); nonzero stops it.
    const int* stop;
    // When not null: the source's samples (the piece's) encoded so far, stored atomically as
    // the conversion goes, so the caller can tell how much of it is left.
    uint64_t* done;
    char error[512];  // set when the status is not DONE
};

// Returns a VelkConvertStatus. Never writes tags; the source's are copied afterwards.
typedef int (*VelkConvertFn)(struct VelkConvertJob* job);

#ifdef __cplusplus
}
#endif
