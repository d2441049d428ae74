/*
 * Keeps host copies of files in numbered folders under one temporary root. Stage::Open must
 * succeed before Create, which builds its folders on root_. Each Staged owns its descriptor and
 * folder and gives both up when destroyed; Stage then removes the whole root.
 */
#include "mount/mount_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace velk::mount {

Staged::~Staged() {
    if (fd >= 0) close(fd);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

Stage::~Stage() {
    if (root_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

bool Stage::Open(std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velk-mount-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a staging folder like " + pattern + ": " + std::strerror(errno) +
                " (set TMPDIR to a writable folder)";
        return false;
    }
    // mkdtemp has replaced the X characters in place, so pattern now holds the real folder name.
    root_ = pattern;
    return true;
}

std::unique_ptr<Staged> Stage::Create(const DirPath& dir, const std::string& name) {
    auto staged = std::make_unique<Staged>();
    staged->dir = dir;
    staged->name = name;
    // The counter gives each file its own folder, so two files of the same name cannot collide.
    staged->folder = root_ + "/" + std::to_string(next_++);
    if (mkdir(staged->folder.c_str(), 0700) != 0) return nullptr;
    staged->fd = open(staged->path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (staged->fd < 0) return nullptr;
    return staged;
}

int Stage::Rename(Staged& staged, const std::string& name) {
    const std::string to = staged.folder + "/" + name;
    if (std::rename(staged.path().c_str(), to.c_str()) != 0) return -errno;
    // Changed only after the host rename worked, so path() keeps naming the real file.
    staged.name = name;
    return 0;
}

}  // namespace velk::mount
