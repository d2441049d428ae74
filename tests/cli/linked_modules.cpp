// The test binary links the modules' sources it uses, so their entries are found here
// rather than in lib/velk (which lies beside bin/velk, not beside the tests).
#include <cstring>
#include <iterator>
#include <string>

#include "core/module.h"
#include "tags/tags_entries.h"

extern "C" {
int velk_tags_read_source(const velk_tags_source* source, velk_tags_sink* sink);
int velk_tags_read_file(const char* path, velk_tags_sink* sink);
int velk_tags_copy(const char* source, const char* mp3_path, char* error, std::size_t error_bytes);
}

namespace velk::cli {

namespace {

struct Linked {
    const char* module;
    const char* entry;
    void* address;
};

const Linked kLinked[] = {
    {"tags", "velk_tags_read_source", reinterpret_cast<void*>(&velk_tags_read_source)},
    {"tags", "velk_tags_read_file", reinterpret_cast<void*>(&velk_tags_read_file)},
    {"tags", "velk_tags_copy", reinterpret_cast<void*>(&velk_tags_copy)},
};

}  // namespace

std::string ModuleFolder() {
    return "(linked into the test)";
}

void* ModuleEntry(const char* module, const char* entry, std::string& error) {
    for (const Linked& l : kLinked) {
        if (std::strcmp(l.module, module) == 0 && std::strcmp(l.entry, entry) == 0) {
            return l.address;
        }
    }
    error = std::string("the test binary links no ") + module + " entry " + entry;
    return nullptr;
}

}  // namespace velk::cli
