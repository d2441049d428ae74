// Image files on Windows: mapped like on POSIX; opened without sharing, so a second
// holder is refused as a claimed device would be. No holes: an erase writes zeros.
#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "sim/store.h"

namespace velk::sim {

namespace {

// Reads GetLastError itself, so it has to be called straight after the call that failed, before
// another Windows call can replace the code.
std::string Reason(const std::string& path, const char* what) {
    return path + ": " + what + " (Windows error " + std::to_string(GetLastError()) + ")";
}

// Owns one Windows handle and closes it once; copying is deleted because two owners would close
// the same handle twice.
class Win32Handle {
  public:
    explicit Win32Handle(HANDLE h) : h_(h) {}
    ~Win32Handle() {
        if (valid()) CloseHandle(h_);
    }
    Win32Handle(const Win32Handle&) = delete;
    Win32Handle& operator=(const Win32Handle&) = delete;
    HANDLE get() const { return h_; }
    // Both values mean failure: CreateFileA returns INVALID_HANDLE_VALUE, while CreateFileMappingA
    // returns null.
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_;
};

class FileStore final : public Store {
  public:
    FileStore(std::unique_ptr<Win32Handle> file, std::unique_ptr<Win32Handle> mapping,
              std::uint8_t* view, std::size_t size)
        : file_(std::move(file)), mapping_(std::move(mapping)), view_(view), size_(size) {}
    // The view goes first, in the destructor body; the members then close in reverse order of
    // declaration, the mapping before the file.
    ~FileStore() override { UnmapViewOfFile(view_); }

    std::span<std::uint8_t> bytes() override { return {view_, size_}; }
    std::span<const std::uint8_t> bytes() const override { return {view_, size_}; }
    // The file is not sparse: its size was given disk when it was set, so writing
    // through the view never meets a hole.
    bool Discard(std::uint64_t offset, std::uint64_t length) override {
        if (offset >= size_) return true;
        // Clipped by subtraction, as offset + length could overflow: with size_ 100, offset 90 and
        // length 20, 10 bytes are cleared.
        length = std::min<std::uint64_t>(length, size_ - offset);
        std::memset(view_ + offset, 0, static_cast<std::size_t>(length));
        return true;
    }
    // Gives an exact answer by scanning the clipped range up to its first nonzero byte; a range
    // past the end holds nothing.
    bool MayHoldData(std::uint64_t offset, std::uint64_t length) const override {
        if (offset >= size_) return false;
        const std::uint8_t* from = view_ + offset;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
        return std::any_of(from, from + n, [](std::uint8_t b) { return b != 0; });
    }

  private:
    std::unique_ptr<Win32Handle> file_;
    std::unique_ptr<Win32Handle> mapping_;
    std::uint8_t* view_;
    std::size_t size_;
};

}  // namespace

// Opens or creates the file, settles its size, then maps all of it. size counts only for Create;
// other modes replace it with the file's length. On failure the result is null, error holds the
// reason, and the handles opened so far close themselves.
std::unique_ptr<Store> OpenFileStore(const std::string& path, FileMode mode, std::uint64_t size,
                                     std::string& error) {
    const DWORD access = mode == FileMode::Snapshot ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Snapshots can share the file with each other, but a holder that opened it with share 0 still
    // makes this open fail as busy.
    const DWORD share = mode == FileMode::Snapshot ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    // CREATE_NEW fails when the path exists, so an existing image is never overwritten.
    const DWORD disposition = mode == FileMode::Create ? CREATE_NEW : OPEN_EXISTING;
    auto file = std::make_unique<Win32Handle>(CreateFileA(
        path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file->valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION) {
            error = "player busy: " + path + " is in use by another program";
        } else {
            error = Reason(path, mode == FileMode::Create ? "cannot create" : "cannot open");
        }
        return nullptr;
    }
    if (mode == FileMode::Create) {
        LARGE_INTEGER end;
        // The file must have its full length before it is mapped, because the mapping below takes
        // its size from the file.
        end.QuadPart = static_cast<LONGLONG>(size);
        if (size == 0 || !SetFilePointerEx(file->get(), end, nullptr, FILE_BEGIN) ||
            !SetEndOfFile(file->get())) {
            error = Reason(path, "cannot size");
            // The handle was opened without delete sharing, so it must be closed before the delete
            // can work. CREATE_NEW ensures that the file removed is the one made here.
            file.reset();
            DeleteFileA(path.c_str());
            return nullptr;
        }
    } else {
        LARGE_INTEGER length;
        if (!GetFileSizeEx(file->get(), &length)) {
            error = Reason(path, "cannot examine");
            return nullptr;
        }
        size = static_cast<std::uint64_t>(length.QuadPart);
        // Windows cannot map an empty file, so this case gets its own message.
        if (size == 0) {
            error = path + ": not a simulated player image (empty)";
            return nullptr;
        }
    }
    // Matters where size_t has 32 bits: the casts below would otherwise cut the size short.
    if (size > std::numeric_limits<std::size_t>::max()) {
        error = path + ": too large to map";
        return nullptr;
    }
    // Copy-on-write for a snapshot: writes through bytes() land in private pages and never reach
    // the file, which was opened for reading only.
    const DWORD protection = mode == FileMode::Snapshot ? PAGE_WRITECOPY : PAGE_READWRITE;
    auto mapping = std::make_unique<Win32Handle>(
        CreateFileMappingA(file->get(), nullptr, protection, 0, 0, nullptr));
    if (!mapping->valid()) {
        error = Reason(path, "cannot map");
        return nullptr;
    }
    const DWORD view_access = mode == FileMode::Snapshot ? FILE_MAP_COPY : FILE_MAP_WRITE;
    void* view = MapViewOfFile(mapping->get(), view_access, 0, 0, static_cast<SIZE_T>(size));
    if (view == nullptr) {
        error = Reason(path, "cannot map");
        return nullptr;
    }
    return std::make_unique<FileStore>(std::move(file), std::move(mapping),
                                       static_cast<std::uint8_t*>(view),
                                       static_cast<std::size_t>(size));
}

}  // namespace velk::sim

#endif
