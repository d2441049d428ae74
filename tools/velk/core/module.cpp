#include "core/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>

namespace velk::cli {
namespace {

std::string ExecutableFolder() {
    std::array<char, 4096> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return ".";
    std::string text(path.data(), static_cast<std::size_t>(n));
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string(".") : text.substr(0, slash);
}

struct Loaded {
    std::once_flag once;
    void* handle = nullptr;
    std::string error;                     // why it could not be loaded, asked again never
    std::map<std::string, void*> entries;  // found so far, under the registry's mutex
};

}  // namespace

std::string ModuleFolder() {
    // The executable's own path has no links left (/proc/self/exe), so bin/.. is its folder.
    return (std::filesystem::path(ExecutableFolder()) / "../lib/velk").lexically_normal();
}

void* ModuleEntry(const char* module, const char* entry, std::string& error) {
    static std::mutex mutex;
    static std::map<std::string, Loaded> loaded;
    Loaded* m = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        m = &loaded[module];
        if (const auto found = m->entries.find(entry); found != m->entries.end()) {
            return found->second;
        }
    }
    // Loaded outside the registry's lock, so a module of many libraries (tens of ms) holds
    // up only the callers that need it. The entries are kept: the loader's own lookup waits
    // for any load under way in another thread.
    std::call_once(m->once, [m, module] {
        const std::string path = ModuleFolder() + "/" + module + ".so";
        // Never closed: its code may run until the process ends (threads, atexit).
        m->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m->handle == nullptr) {
            const char* said = dlerror();
            std::string why = said != nullptr ? said : "?";
            // The loader names the file first, as the message does.
            if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
            m->error = "cannot load velk's module " + path + ": " + why;
        }
    });
    if (m->handle == nullptr) {
        error = m->error;
        return nullptr;
    }
    void* symbol = dlsym(m->handle, entry);
    if (symbol == nullptr) {
        error = "velk's module " + std::string(module) + " has no " + entry;
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    m->entries.emplace(entry, symbol);
    return symbol;
}

}  // namespace velk::cli
