/*
 * Confines the files a fuzz run creates to one temporary folder by defining fopen, fopen64 and
 * mkdir itself, in front of the C library's. Each wrapper checks the path against the folder name
 * kept in Allowed(), aborts if it lies outside, and otherwise calls the real function. HostSandbox
 * sets that name after entering its new folder and clears it before leaving. The name is shared by
 * the whole process, so only one sandbox can stand at a time.
 */
#include "fuzz/host_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velk::fuzz {

namespace {

// The folder files may be created in while a sandbox stands; empty: no guard.
std::string& Allowed() {
    static std::string allowed;
    return allowed;
}

// The added slash stops a mere name prefix from matching: /tmp/ab is not under /tmp/a.
bool Under(const std::string& normal, const std::string& folder) {
    return !folder.empty() && (normal == folder || normal.rfind(folder + "/", 0) == 0);
}

// What libFuzzer writes when a run fails (the failing input) must get through even
// though the run stopped inside the sandbox.
bool FuzzerArtifact(const std::filesystem::path& p) {
    const std::string name = p.filename().string();
    for (const char* prefix : {"crash-", "leak-", "timeout-", "oom-", "slow-unit-"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    const char* output = std::getenv("VELK_FUZZ_OUTPUT");
    return output != nullptr &&
           Under(p.string(), std::filesystem::path(output).lexically_normal().string());
}

bool Inside(const char* path) {
    const std::string& allowed = Allowed();
    if (allowed.empty() || path == nullptr) return true;
    std::filesystem::path p(path);
    if (p.is_relative()) {
        std::array<char, 4096> cwd{};
        if (getcwd(cwd.data(), cwd.size()) == nullptr) return false;
        p = std::filesystem::path(cwd.data()) / p;
    }
    // Resolves ".." by text alone, so it also works for files that do not exist yet: "../x" seen
    // from /tmp/run becomes /tmp/x.
    p = p.lexically_normal();
    return Under(p.string(), allowed) || FuzzerArtifact(p);
}

void Refuse(const char* what, const char* path) {
    std::fprintf(stderr, "fuzz: %s outside the temporary folder %s: %s\n", what, Allowed().c_str(),
                 path != nullptr ? path : "(null)");
    // Cleared after the message has used it and before the abort, so that files written while the
    // process goes down are not refused in turn.
    Allowed().clear();
    std::abort();
}

// Plain reads pass unchecked. "r+" counts as creating because of its plus sign, although it only
// opens existing files.
bool Creates(const char* mode) {
    return mode != nullptr &&
           (std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr ||
            std::strchr(mode, '+') != nullptr);
}

template <typename F>
F Next(const char* name) {
    // RTLD_NEXT searches past this object; a plain lookup could find the wrapper again and
    // recurse.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

HostSandbox::HostSandbox() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    // Normalised because Inside compares normalised paths as text.
    folder_ = std::filesystem::path(pattern).lexically_normal();
    std::filesystem::current_path(folder_);
    Allowed() = folder_.string();
}

HostSandbox::~HostSandbox() {
    Allowed().clear();
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

}  // namespace velk::fuzz

// The host file calls the library makes, checked before they reach the C library.
extern "C" {

FILE* fopen(const char* path, const char* mode) {
    if (velk::fuzz::Creates(mode) && !velk::fuzz::Inside(path))
        velk::fuzz::Refuse("file opened", path);
    static const auto real = velk::fuzz::Next<FILE* (*)(const char*, const char*)>("fopen");
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (velk::fuzz::Creates(mode) && !velk::fuzz::Inside(path))
        velk::fuzz::Refuse("file opened", path);
    static const auto real = velk::fuzz::Next<FILE* (*)(const char*, const char*)>("fopen64");
    return real(path, mode);
}

int mkdir(const char* path, mode_t mode) {
    if (!velk::fuzz::Inside(path)) velk::fuzz::Refuse("folder made", path);
    static const auto real = velk::fuzz::Next<int (*)(const char*, mode_t)>("mkdir");
    return real(path, mode);
}

}  // extern "C"
