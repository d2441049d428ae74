// Host files and folders on Windows: the C runtime's find order, stdio files, the
// process's current folder.
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "platform/platform.h"
#include "platform/stdio_file.h"

namespace velk::platform {

namespace {

// Closes a find handle when the listing ends, however it ends.
class FindHandle {
  public:
    explicit FindHandle(intptr_t handle) : handle_(handle) {}
    ~FindHandle() {
        if (valid()) _findclose(handle_);
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    bool valid() const { return handle_ != -1; }
    intptr_t get() const { return handle_; }

  private:
    intptr_t handle_;
};

bool EndsWithSeparator(const std::string& folder) {
    return !folder.empty() &&
           (folder.back() == '\\' || folder.back() == '/' || folder.back() == ':');
}

std::string PatternOf(const std::string& folder) {
    if (folder.empty()) return "*";
    return EndsWithSeparator(folder) ? folder + "*" : folder + "\\*";
}

bool IsFolder(const std::string& folder) {
    const DWORD attributes = GetFileAttributesA(folder.empty() ? "." : folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The 64-bit record, so that a file of 4 GiB or more is seen as too large rather than
// as its size modulo 4 GiB; the host record has 32 bits, so it is reported as the
// largest size and the space check refuses it.
HostEntry EntryOf(const __finddata64_t& found) {
    HostEntry entry;
    entry.name = found.name;
    entry.attribute = found.attrib & 0xFFu;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if ((found.attrib & _A_SUBDIR) == 0) {
        entry.size =
            found.size > static_cast<__int64>(kMax) ? kMax : static_cast<std::uint32_t>(found.size);
    }
    entry.write_time = static_cast<std::int64_t>(found.time_write);
    return entry;
}

}  // namespace

bool ListHostFolder(const std::string& folder, std::vector<HostEntry>& entries) {
    entries.clear();
    __finddata64_t found{};
    const FindHandle find(_findfirst64(PatternOf(folder).c_str(), &found));
    if (!find.valid()) {
        // No match at all is an empty folder (a drive's root has no "." or ".."),
        // unless the folder itself is missing.
        return errno == ENOENT && IsFolder(folder);
    }
    do {
        entries.push_back(EntryOf(found));
    } while (_findnext64(find.get(), &found) == 0);
    return true;
}

bool FindHostFolderEntry(const std::string& folder, std::string_view name, HostEntry& found) {
    __finddata64_t record{};
    const FindHandle find(_findfirst64(PatternOf(folder).c_str(), &record));
    if (!find.valid()) return false;
    do {
        if (name == record.name) {
            found = EntryOf(record);
            return true;
        }
    } while (_findnext64(find.get(), &record) == 0);
    return false;
}

bool HostPathFacts(const std::string& path, HostEntry& found) {
    // The path itself as the pattern: its one record, with the attributes a listing gives.
    if (path.empty() || path.find_first_of("*?") != std::string::npos) return false;
    __finddata64_t record{};
    const FindHandle find(_findfirst64(path.c_str(), &record));
    if (!find.valid()) return false;
    found = EntryOf(record);
    return true;
}

bool HostDescriptorFacts(int fd, const std::string& name, HostEntry& found) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0) return false;
    HostEntry entry;
    entry.name = name;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if ((st.st_mode & _S_IFDIR) != 0) {
        entry.attribute = kHostAttrFolder;
    } else {
        entry.attribute = _A_ARCH;
        entry.size =
            st.st_size > static_cast<__int64>(kMax) ? kMax : static_cast<std::uint32_t>(st.st_size);
    }
    entry.write_time = static_cast<std::int64_t>(st.st_mtime);
    found = entry;
    return true;
}

std::unique_ptr<HostFile> HostFile::Open(const std::string& path, const char* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr) return nullptr;
    return std::make_unique<StdioFile>(f);
}

std::string CurrentFolder() {
    std::string buffer(MAX_PATH, '\0');
    while (_getcwd(buffer.data(), static_cast<int>(buffer.size())) == nullptr) {
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

bool SetCurrentFolder(const std::string& folder) {
    return SetCurrentDirectoryA(folder.c_str()) != FALSE;
}

bool CreateFolder(const std::string& path) {
    return CreateDirectoryA(path.c_str(), nullptr) != FALSE;
}

}  // namespace velk::platform
