// Image files on POSIX hosts: mapped shared, so the flash runs at memory speed and the
// page cache writes it back; held with an exclusive flock like a claimed USB device.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <span>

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

// Erasing zeros the range through the mapping at once, but gives its disk back only
// in batches, and only for ranges still erased then: the tables are erased and
// written again within moments, and punching a hole under them each time costs a
// syscall, the page cache's copy of the range and a page fault per page to write it
// again, many times what the erase itself costs.
class FileStore final : public Store {
  public:
    FileStore(std::unique_ptr<Descriptor> fd, std::uint8_t* map, std::size_t size, bool shared)
        : fd_(std::move(fd)), map_(map), size_(size), shared_(shared) {}
    ~FileStore() override {
        PunchErased();
        ::munmap(map_, size_);
    }

    std::span<std::uint8_t> bytes() override { return {map_, size_}; }
    std::span<const std::uint8_t> bytes() const override { return {map_, size_}; }

    void Discard(std::uint64_t offset, std::uint64_t length) override {
        if (offset >= size_) return;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
        std::memset(map_ + offset, 0, n);
        if (!shared_) return;  // a snapshot's changes never reach the file
        auto [at, added] = erased_.try_emplace(static_cast<std::size_t>(offset), n);
        if (!added && at->second >= n) return;
        if (!added) {
            erased_bytes_ -= at->second;
            at->second = n;
        }
        erased_bytes_ += n;
        if (erased_bytes_ >= kPunchBatchBytes) PunchErased();
    }

    // pwrite lands in the page cache the mapping shows, so reads through the mapping
    // see it at once; whatever the call does not take goes through the mapping.
    void Write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (offset >= size_) return;
        const auto at = static_cast<std::size_t>(offset);
        const std::size_t n = std::min(data.size(), size_ - at);
        std::size_t done = shared_ ? WriteThrough(at, data.first(n)) : 0;
        std::memcpy(map_ + at + done, data.data() + done, n - done);
    }

  private:
    // Bytes of data written to the file at offset, stopping at the first failure.
    std::size_t WriteThrough(std::size_t offset, std::span<const std::uint8_t> data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t wrote = ::pwrite(fd_->get(), data.data() + done, data.size() - done,
                                           static_cast<off_t>(offset + done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) break;
            done += static_cast<std::size_t>(wrote);
        }
        return done;
    }

    // Large enough that a table rewritten after its erase is seldom punched; small
    // enough that the disk comes back while a long-lived player keeps erasing.
    static constexpr std::size_t kPunchBatchBytes = 256 * 1024;

    bool StillErased(std::size_t offset, std::size_t length) const {
        const std::uint8_t* from = map_ + offset;
        return std::all_of(from, from + length, [](std::uint8_t b) { return b == 0; });
    }

    // A hole reads as zeros through the mapping, so punching an all-zero range changes
    // nothing the flash shows. Neighbouring ranges go in one call.
    void PunchErased() {
        std::size_t run_at = 0;
        std::size_t run_length = 0;
        for (const auto& [offset, length] : erased_) {
            if (!StillErased(offset, length)) continue;
            if (run_length > 0 && run_at + run_length == offset) {
                run_length += length;
                continue;
            }
            Punch(run_at, run_length);
            run_at = offset;
            run_length = length;
        }
        Punch(run_at, run_length);
        erased_.clear();
        erased_bytes_ = 0;
    }

    void Punch(std::size_t offset, std::size_t length) {
        if (length == 0) return;
#if defined(__linux__)
        // Best effort: where the file system has no holes the zeros stay on disk.
        (void)::fallocate(fd_->get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(offset), static_cast<off_t>(length));
#else
        (void)offset;
#endif
    }

    std::unique_ptr<Descriptor> fd_;
    std::uint8_t* map_;
    std::size_t size_;
    bool shared_;
    std::map<std::size_t, std::size_t> erased_;  // offset -> length, not yet punched
    std::size_t erased_bytes_ = 0;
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
    // The flash is used block by block all over the image: reading ahead around a
    // fault only fills the page cache with neighbours nobody asked for.
    ::madvise(map, static_cast<std::size_t>(size), MADV_RANDOM);
    return std::make_unique<FileStore>(std::move(fd), static_cast<std::uint8_t*>(map),
                                       static_cast<std::size_t>(size), mode != FileMode::Snapshot);
}

}  // namespace velk::sim

#endif
