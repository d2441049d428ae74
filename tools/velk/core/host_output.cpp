#include "core/host_output.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

HostOutputFolder::~HostOutputFolder() {
    // Each file left it as it came; anything else there keeps the folder.
    if (!folder_.empty()) (void)::rmdir(folder_.c_str());
}

const std::string& HostOutputFolder::Get(const std::string& for_name) {
    if (!folder_.empty()) return folder_;
    std::vector<char> pattern(std::begin(".velk-get-XXXXXX"), std::end(".velk-get-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int code = errno;
        const std::string why = std::strerror(code);
        if (code == ENOSPC || code == EDQUOT || DiskFull("."))
            throw Failure("the host disk is full: " + EscapeName(for_name) +
                          " cannot be written (" + why + ")");
        throw Failure(EscapeName(for_name) + ": cannot write in the host folder (" + why + ")");
    }
    // Absolute: the files are renamed out of it from the folder they belong in.
    std::vector<char> here(PATH_MAX);
    const std::string base = ::getcwd(here.data(), here.size()) != nullptr ? here.data() : ".";
    folder_ = base + "/" + pattern.data();
    return folder_;
}

HostOutput::HostOutput(std::string name, HostOutputFolder& folder)
    : name_(std::move(name)), folder_(folder.Get(name_)) {}

HostOutput::~HostOutput() {
    if (!committed_) (void)::unlink(path().c_str());
}

std::string HostOutput::Commit() {
    if (::rename(path().c_str(), name_.c_str()) == 0) {
        committed_ = true;
        return "";
    }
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
