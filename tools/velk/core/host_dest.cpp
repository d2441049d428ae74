/*
 * Keeps host-side copies in private temporary folders that vanish with the object owning them.
 * StdinCopy drains standard input into a file on construction; HostScratch makes a folder inside a
 * given one, from which results are renamed to their target or streamed to standard output. Both
 * get their folder from MakeFolderIn and clear it with RemoveAll on destruction. Failures of the
 * system calls that matter are thrown as Failure with the system's reason.
 */
#include "core/host_dest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/cli_core.h"
#include "core/text.h"

namespace velk::cli {

std::string HostScratchHome() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

namespace {

std::string MakeFolderIn(const std::string& folder, const char* stem) {
    // mkdtemp overwrites the six X's in place, so this string is both the template and the
    // resulting path. The folder is created with mode 0700.
    std::string pattern = folder + "/" + stem + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw Failure("cannot make a private folder in " + EscapeName(folder) + ": " +
                      std::strerror(errno));
    }
    return pattern;
}

// Writes all of data, through short writes and interruptions.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too; otherwise the loop could spin without
        // progress.
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// Copies in to out to the end; the errno of the failing side is kept.
enum class CopyEnd { Done, ReadFailed, WriteFailed };
CopyEnd CopyStream(int in, int out) {
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return CopyEnd::ReadFailed;
        if (got == 0) return CopyEnd::Done;
        if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) {
            return CopyEnd::WriteFailed;
        }
    }
}

void RemoveAll(const std::string& path) {
    // The error_code overload reports file system errors without throwing, which the destructors
    // need. An empty or missing path simply removes nothing.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", "b" gives "." and "/" stays "/".
std::string HostParent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsHostFolder(const std::string& path) {
    // stat follows symbolic links, so a link to a folder counts as one; a path that cannot be
    // examined does not.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

StdinCopy::StdinCopy() : folder_(MakeFolderIn(HostScratchHome(), "velk-stdin")) {
    file_ = folder_ + "/input";
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Taken before rmdir, which may change errno. A constructor that throws gets no destructor
        // call, so each failure path here removes the folder itself.
        const std::string why = std::strerror(errno);
        rmdir(folder_.c_str());
        throw Failure("cannot keep standard input: " + why);
    }
    const CopyEnd end = CopyStream(STDIN_FILENO, fd);
    const std::string why = std::strerror(errno);
    // Some file systems report a failed write only at close, so its result decides as well.
    const bool closed = close(fd) == 0;
    if (end != CopyEnd::Done || !closed) {
        RemoveAll(folder_);
        throw Failure(std::string(end == CopyEnd::ReadFailed ? "cannot read standard input: "
                                                             : "cannot keep standard input: ") +
                      why);
    }
}

StdinCopy::~StdinCopy() {
    RemoveAll(folder_);
}

// rename works only within one file system, so in_folder has to lie on the same one as the later
// targets of MoveOut.
HostScratch::HostScratch(const std::string& in_folder)
    : folder_(MakeFolderIn(in_folder, ".velk-get")) {}

HostScratch::~HostScratch() {
    RemoveAll(folder_);
}

void HostScratch::MoveOut(const std::string& name, const std::string& target) {
    // An empty name moves the scratch folder itself.
    const std::string from = name.empty() ? folder_ : folder_ + "/" + name;
    if (rename(from.c_str(), target.c_str()) != 0) {
        // Saved first because the stat in IsHostFolder can overwrite errno.
        const int error = errno;
        const bool is_folder = IsHostFolder(target);
        throw Failure(EscapeName(target) + ": " +
                      (is_folder && (error == ENOTEMPTY || error == EEXIST || error == EISDIR)
                           ? std::string("a host folder of that name is in the way")
                           : std::strerror(error)));
    }
    if (name.empty()) {
        // It is the result now: nothing to remove, and the modes of a folder made anew.
        folder_.clear();
        // umask can only be read by setting it, so it is put back at once.
        const mode_t mask = umask(0);
        umask(mask);
        // mkdtemp left the folder at 0700; with a mask of 022 it becomes 0755, like one made by
        // mkdir.
        chmod(target.c_str(), 0777 & ~mask);
    }
}

void HostScratch::WriteOut(const std::string& name) const {
    const std::string file = folder_ + "/" + name;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot open the copy: " + std::string(std::strerror(errno)));
    const CopyEnd end = CopyStream(fd, STDOUT_FILENO);
    // Read before close, which could change errno.
    const std::string why = std::strerror(errno);
    close(fd);
    if (end != CopyEnd::Done) throw Failure("cannot write standard output: " + why);
}

}  // namespace velk::cli
