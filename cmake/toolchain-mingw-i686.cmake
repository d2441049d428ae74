# Cross-build for 32-bit Windows with Debian's mingw-w64. The posix thread model gives
# the full C++ thread library; the runtimes are linked statically so that the DLL and
# the test programs need nothing beside Windows' own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELK_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
