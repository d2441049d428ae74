#include "core/host_output.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cli_core.h"
#include "core/text.h"

namespace velk::cli {

namespace {

bool DiskFull(const std::string& folder) {
    struct statvfs vfs {};
    return ::statvfs(folder.c_str(), &vfs) == 0 && vfs.f_bavail == 0;
}

}  // namespace

HostOutput::HostOutput(std::string name) : name_(std::move(name)) {
    std::vector<char> pattern(std::begin(".velk-get-XXXXXX"), std::end(".velk-get-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int code = errno;
        const std::string why = std::strerror(code);
        if (code == ENOSPC || code == EDQUOT || DiskFull("."))
            throw Failure("the host disk is full: " + EscapeName(name_) + " cannot be written (" +
                          why + ")");
        throw Failure(EscapeName(name_) + ": cannot write in the host folder (" + why + ")");
    }
    folder_ = pattern.data();
}

HostOutput::~HostOutput() {
    if (folder_.empty()) return;
    const std::string inside = folder_ + "/" + name_;
    // The library makes only the one file here; anything else keeps the folder.
    (void)::unlink(inside.c_str());
    (void)::rmdir(folder_.c_str());
}

std::string HostOutput::Commit() {
    const std::string inside = folder_ + "/" + name_;
    if (::rename(inside.c_str(), name_.c_str()) == 0) return "";
    const int code = errno;
    struct stat st {};
    if (::lstat(name_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "a host folder of that name is in the way";
    return std::string("cannot put the host file in place (") + std::strerror(code) + ")";
}

std::string HostOutput::WriteFailure() const {
    if (DiskFull(folder_)) {
        return "the host disk is full: the copy could not be written whole; nothing was left "
               "under its name and an older host file of that name was kept";
    }
    return "the host file cannot be created";
}

}  // namespace velk::cli
