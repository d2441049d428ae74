// The parts of velk that need large libraries (TagLib, FFmpeg's, libfuse) are built as
// modules, loaded by the first call that needs one. Every other command starts without
// them: a put of many small files is mostly start-up and system calls, and the dynamic
// loader's work grows with every library linked.
//
// A module is a shared object in the folder ../lib/velk beside the running executable
// (bin/velk and lib/velk/NAME.so, in the build tree and once installed), with entries of
// C linkage only: it may bring its own C++ runtime, so no C++ object crosses it.
#pragma once

#include <string>

namespace velk::cli {

// The folder modules are loaded from: ../lib/velk beside the running executable.
std::string ModuleFolder();

// The entry `entry` of module `module` (NAME of NAME.so), loaded once and kept for the
// life of the process; thread-safe. nullptr, with `error` saying why, when the module or
// the entry is missing.
void* ModuleEntry(const char* module, const char* entry, std::string& error);

}  // namespace velk::cli
