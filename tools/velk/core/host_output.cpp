#include "core/host_output.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/cli_core.h"
#include "core/host_times.h"
#include "core/text.h"

namespace velk::cli {

namespace {

bool DiskFull(const std::string& folder) {
    struct statvfs vfs {};
    return ::statvfs(folder.c_str(), &vfs) == 0 && vfs.f_bavail == 0;
}

[[noreturn]] void CannotWrite(const std::string& for_name, int code) {
    const std::string why = std::strerror(code);
    if (code == ENOSPC || code == EDQUOT || DiskFull("."))
        throw Failure("the host disk is full: " + EscapeName(for_name) + " cannot be written (" +
                      why + ")");
    throw Failure(EscapeName(for_name) + ": cannot write in the host folder (" + why + ")");
}

// A file system that has no unnamed files says so in one of these.
bool NoUnnamedFiles(int code) {
    return code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOENT;
}

// Copies what the unnamed file holds into a new file at `to`: for a host that cannot
// name it (no /proc, and not allowed to link a descriptor).
bool CopyOut(int from, const std::string& to) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) return false;
    struct stat st {};
    bool ok = ::fstat(from, &st) == 0;
    off_t at = 0;
    while (ok && at < st.st_size) {
        const ssize_t n = ::sendfile(out, from, &at, static_cast<std::size_t>(st.st_size - at));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
    }
    ok = ::close(out) == 0 && ok;
    if (!ok) (void)::unlink(to.c_str());
    return ok;
}

}  // namespace

HostOutputFolder::~HostOutputFolder() {
    // Each file left it as it came; anything else there keeps the folder.
    if (!folder_.empty()) (void)::rmdir(folder_.c_str());
}

const std::string& HostOutputFolder::Get(const std::string& for_name) {
    if (!folder_.empty()) return folder_;
    std::vector<char> pattern(std::begin(".velk-get-XXXXXX"), std::end(".velk-get-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr) CannotWrite(for_name, errno);
    // Absolute: the files are renamed out of it from the folder they belong in.
    std::vector<char> here(PATH_MAX);
    const std::string base = ::getcwd(here.data(), here.size()) != nullptr ? here.data() : ".";
    folder_ = base + "/" + pattern.data();
    return folder_;
}

HostOutput::HostOutput(std::string name, HostOutputFolder& folder)
    : name_(std::move(name)), folder_(&folder) {
    if (folder.unnamed_files()) {
        // Read back only if it cannot be linked and must be copied out.
        fd_ = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        if (!NoUnnamedFiles(errno)) CannotWrite(name_, errno);
        folder.NoUnnamedFiles();
    }
    (void)folder.Get(name_);
}

HostOutput::~HostOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && fd_ < 0) (void)::unlink(path().c_str());
    if (!committed_ && !staged_.empty()) (void)::unlink(staged_.c_str());
}

// Gives the unnamed file the name `at`, or (where it cannot be linked) a copy of it.
bool HostOutput::Link(const std::string& at) {
    if (::linkat(fd_, "", AT_FDCWD, at.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Linking a descriptor itself needs a privilege; its name under /proc needs none.
    if (errno != ENOENT) return false;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    folder_->NoUnnamedFiles();
    copied_ = CopyOut(fd_, at);
    return copied_;
}

// Something stands at the name: the file goes in beside it, and a rename puts it in its
// place, as a file written in the private folder is.
std::string HostOutput::Replace() {
    staged_ = path();
    if (!Link(staged_)) {
        const int code = errno;
        staged_.clear();
        return std::string("cannot put the host file in place (") + std::strerror(code) + ")";
    }
    return "";
}

std::string HostOutput::Commit() {
    if (fd_ >= 0) {
        if (Link(name_)) {
            committed_ = true;
            return "";
        }
        if (errno != EEXIST) {
            return std::string("cannot put the host file in place (") + std::strerror(errno) + ")";
        }
        if (std::string why = Replace(); !why.empty()) return why;
    }
    const std::string from = fd_ >= 0 ? staged_ : path();
    if (::rename(from.c_str(), name_.c_str()) == 0) {
        committed_ = true;
        return "";
    }
    const int code = errno;
    struct stat st {};
    if (::lstat(name_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "a host folder of that name is in the way";
    return std::string("cannot put the host file in place (") + std::strerror(code) + ")";
}

bool HostOutput::KeepTime(std::int32_t write_time) const {
    if (fd_ < 0 || copied_ || write_time < 0) return SetHostTime(name_, write_time);
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{write_time, 0}};
    return ::futimens(fd_, times.data()) == 0;
}

std::string HostOutput::WriteFailure() const {
    if (DiskFull(".")) {
        return "the host disk is full: the copy could not be written whole; nothing was left "
               "under its name and an older host file of that name was kept";
    }
    return "the host file cannot be created";
}

}  // namespace velk::cli
