// Image files on POSIX hosts: mapped shared, so the flash runs at memory speed and the
// page cache writes it back; held with an exclusive flock like a claimed USB device.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "sim/store.h"

namespace velk::sim {

namespace {

std::string Reason(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

class FileStore final : public Store {
  public:
    FileStore(std::unique_ptr<Descriptor> fd, std::uint8_t* map, std::size_t size)
        : fd_(std::move(fd)), map_(map), size_(size) {}
    ~FileStore() override { ::munmap(map_, size_); }

    std::span<std::uint8_t> bytes() override { return {map_, size_}; }
    std::span<const std::uint8_t> bytes() const override { return {map_, size_}; }

    void Discard(std::uint64_t offset, std::uint64_t length) override {
        if (offset >= size_) return;
        length = std::min<std::uint64_t>(length, size_ - offset);
#if defined(__linux__)
        // A hole reads as zeros through the mapping at once and gives the disk back.
        if (::fallocate(fd_->get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) {
            return;
        }
#endif
        std::memset(map_ + offset, 0, static_cast<std::size_t>(length));
    }

  private:
    std::unique_ptr<Descriptor> fd_;
    std::uint8_t* map_;
    std::size_t size_;
};

}  // namespace

std::unique_ptr<Store> OpenFileStore(const std::string& path, FileMode mode, std::uint64_t size,
                                     std::string& error) {
    const int flags = mode == FileMode::Create      ? O_RDWR | O_CREAT | O_EXCL
                      : mode == FileMode::ReadWrite ? O_RDWR
                                                    : O_RDONLY;
    auto fd = std::make_unique<Descriptor>(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (fd->get() < 0) {
        error = Reason(path, errno == EEXIST ? "cannot create" : "cannot open");
        return nullptr;
    }
    if (mode != FileMode::Snapshot && ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "player busy: " + path + " is in use by another program"
                                     : Reason(path, "cannot lock");
        return nullptr;
    }
    if (mode == FileMode::Create) {
        if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
            ::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
            error = Reason(path, "cannot size");
            ::unlink(path.c_str());
            return nullptr;
        }
    } else {
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) {
            error = Reason(path, "cannot examine");
            return nullptr;
        }
        size = static_cast<std::uint64_t>(st.st_size);
        if (size == 0) {
            error = path + ": not a simulated player image (empty)";
            return nullptr;
        }
    }
    if (size > std::numeric_limits<std::size_t>::max()) {
        error = path + ": too large to map";
        return nullptr;
    }
    const int protection = PROT_READ | PROT_WRITE;
    const int sharing = mode == FileMode::Snapshot ? MAP_PRIVATE : MAP_SHARED;
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), protection, sharing, fd->get(), 0);
    if (map == MAP_FAILED) {
        error = Reason(path, "cannot map");
        if (mode == FileMode::Create) ::unlink(path.c_str());
        return nullptr;
    }
    return std::make_unique<FileStore>(std::move(fd), static_cast<std::uint8_t*>(map),
                                       static_cast<std::size_t>(size));
}

}  // namespace velk::sim

#endif
