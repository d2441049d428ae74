// Host files and folders on POSIX: readdir order, stdio files, the process's
// current folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/stdio_file.h"

namespace velk::platform {

namespace {

// What a Windows host's find record would say of a plain file: the archive bit.
// Keeps entries alike on the player whichever host wrote them.
constexpr unsigned kHostAttrArchive = 0x20;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

HostEntry EntryOf(std::string name, const struct stat& st) {
    HostEntry entry;
    entry.name = std::move(name);
    if (S_ISDIR(st.st_mode)) {
        entry.attribute = kHostAttrFolder;
    } else {
        entry.attribute = kHostAttrArchive;
        // The record has 32 bits; a larger file is reported as the largest size, so
        // the space check refuses it instead of storing a wrapped-round length.
        constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
        entry.size =
            st.st_size > static_cast<off_t>(kMax) ? kMax : static_cast<std::uint32_t>(st.st_size);
    }
    entry.write_time = static_cast<std::int64_t>(st.st_mtime);
    return entry;
}

HostEntry EntryOf(int dir_fd, const char* name) {
    struct stat st {};
    if (fstatat(dir_fd, name, &st, 0) != 0) {  // dangling link: a plain entry
        HostEntry entry;
        entry.name = name;
        return entry;
    }
    return EntryOf(name, st);
}

}  // namespace

bool ListHostFolder(const std::string& folder, std::vector<HostEntry>& entries) {
    entries.clear();
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir) return false;
    const int fd = dirfd(dir.get());
    while (const dirent* d = readdir(dir.get())) {
        entries.push_back(EntryOf(fd, d->d_name));
    }
    return true;
}

bool FindHostFolderEntry(const std::string& folder, std::string_view name, HostEntry& found) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir) return false;
    while (const dirent* d = readdir(dir.get())) {
        if (name == d->d_name) {
            found = EntryOf(dirfd(dir.get()), d->d_name);
            return true;
        }
    }
    return false;
}

bool HostPathFacts(const std::string& path, HostEntry& found) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    const std::size_t slash = path.rfind('/');
    found = EntryOf(slash == std::string::npos ? path : path.substr(slash + 1), st);
    return true;
}

bool HostDescriptorFacts(int fd, const std::string& name, HostEntry& found) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    found = EntryOf(name, st);
    return true;
}

std::unique_ptr<HostFile> HostFile::Open(const std::string& path, const char* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr) return nullptr;
    // glibc opens a folder for reading; it is no file to copy.
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return nullptr;
    }
    return std::make_unique<StdioFile>(f);
}

std::string CurrentFolder() {
    std::string buffer(512, '\0');
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

bool SetCurrentFolder(const std::string& folder) {
    return chdir(folder.c_str()) == 0;
}

bool CreateFolder(const std::string& path) {
    return mkdir(path.c_str(), 0777) == 0;
}

}  // namespace velk::platform
