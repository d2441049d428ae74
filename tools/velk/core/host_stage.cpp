/*
 * Keeps one symbolic link at a time in a private temporary folder; when the folder or link cannot
 * be made, callers get the file's own path.
 */
#include "core/host_stage.h"

#include <unistd.h>

#include <cstdlib>

namespace velk::cli {

HostStage::HostStage() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velk-put.XXXXXX";
    // mkdtemp fills in the X's of pattern in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
}

HostStage::~HostStage() {
    Clear();
    // rmdir removes only an empty folder, so the link goes first.
    if (!folder_.empty()) rmdir(folder_.c_str());
}

void HostStage::Clear() {
    if (!link_.empty()) unlink(link_.c_str());
    link_.clear();
}

std::string HostStage::Present(const std::string& absolute, const std::string& name) {
    Clear();
    if (folder_.empty()) return absolute;
    const std::string link = folder_ + "/" + name;
    if (symlink(absolute.c_str(), link.c_str()) != 0) return absolute;
    link_ = link;
    return link_;
}

}  // namespace velk::cli
