// The library's version: the build's project version, the one number the package, the
// pkg-config file and `velk --version` show too.
#include "velk/velk.h"

#ifndef VELK_VERSION_TEXT
#error "the build defines VELK_VERSION_TEXT from the project version"
#endif

extern "C" VELK_API const char* VELK_CALL velk_version(void) {
    return VELK_VERSION_TEXT;
}
