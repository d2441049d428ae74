#include "mount/fuse_library.h"

#include <dlfcn.h>

#include <mutex>

namespace velk::mount {
namespace {

// The soname of the ABI the headers describe.
constexpr const char* kSoname = "libfuse3.so.3";

struct Loaded {
    FuseLibrary calls{};
    std::string error;  // empty once loaded
};

// One call by its name and the symbol version velk was built against (a later library keeps
// that one beside any newer), or unversioned from a library built without versions.
template <class Call>
bool Find(void* handle, const char* name, const char* version, Call& call, std::string& error,
          const char* unversioned = nullptr) {
    void* symbol = dlvsym(handle, name, version);
    if (symbol == nullptr) symbol = dlsym(handle, unversioned != nullptr ? unversioned : name);
    if (symbol == nullptr) {
        error = std::string(kSoname) + " has no " + name + "@" + version;
        return false;
    }
    call = reinterpret_cast<Call>(symbol);
    return true;
}

Loaded Load() {
    Loaded l;
    // Never closed: the mount's threads and handlers may use it until the process ends.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        l.error = std::string(
                      "velk mount needs libfuse3 (Debian: libfuse3-3, and fuse3 for "
                      "fusermount3): ") +
                  (why != nullptr ? why : kSoname);
        return l;
    }
    FuseLibrary& c = l.calls;
    constexpr const char* v30 = "FUSE_3.0";
    const bool all =
        Find(handle, "fuse_new", "FUSE_3.1", c.new_fs, l.error, "fuse_new_31") &&
        Find(handle, "fuse_get_context", v30, c.get_context, l.error) &&
        Find(handle, "fuse_mount", v30, c.mount, l.error) &&
        Find(handle, "fuse_unmount", v30, c.unmount, l.error) &&
        Find(handle, "fuse_destroy", v30, c.destroy, l.error) &&
        Find(handle, "fuse_get_session", v30, c.get_session, l.error) &&
        Find(handle, "fuse_session_fd", v30, c.session_fd, l.error) &&
        Find(handle, "fuse_session_exited", v30, c.session_exited, l.error) &&
        Find(handle, "fuse_session_receive_buf", v30, c.session_receive_buf, l.error) &&
        Find(handle, "fuse_session_process_buf", v30, c.session_process_buf, l.error) &&
        Find(handle, "fuse_session_reset", v30, c.session_reset, l.error) &&
        Find(handle, "fuse_set_signal_handlers", v30, c.set_signal_handlers, l.error) &&
        Find(handle, "fuse_remove_signal_handlers", v30, c.remove_signal_handlers, l.error) &&
        Find(handle, "fuse_opt_free_args", v30, c.opt_free_args, l.error);
    if (!all) l.calls = {};
    return l;
}

Loaded& Library(std::string* error) {
    static std::once_flag once;
    static Loaded loaded;
    std::call_once(once, [] { loaded = Load(); });
    if (error != nullptr) *error = loaded.error;
    return loaded;
}

}  // namespace

bool LoadFuse(std::string& error) {
    return Library(&error).error.empty();
}

const FuseLibrary& Fuse() {
    return Library(nullptr).calls;
}

}  // namespace velk::mount
