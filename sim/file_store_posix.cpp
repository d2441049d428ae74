// Image files on POSIX hosts: mapped shared, so the flash runs at memory speed and the
// page cache writes it back; held with an exclusive flock like a claimed USB device.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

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
    FileStore(std::unique_ptr<Descriptor> fd, std::uint8_t* map, std::size_t size, bool shared,
              std::string path)
        : fd_(std::move(fd)), map_(map), size_(size), shared_(shared), path_(std::move(path)) {}
    ~FileStore() override {
        PunchErased();
        ::munmap(map_, size_);
    }

    std::span<std::uint8_t> bytes() override { return {map_, size_}; }
    std::span<const std::uint8_t> bytes() const override { return {map_, size_}; }

    // Zeros go through the mapping only where the file holds the range's disk: a hole
    // that cannot be filled would end the process. Where it cannot be had, the range is
    // punched out at once, which needs no space.
    bool Discard(std::uint64_t offset, std::uint64_t length) override {
        if (offset >= size_) return true;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
        if (!shared_) {  // a snapshot's changes never reach the file
            std::memset(map_ + offset, 0, n);
            return true;
        }
        ForgetHole(offset, n);
        if (HasHole(offset, n) &&
            ::posix_fallocate(fd_->get(), static_cast<off_t>(offset), static_cast<off_t>(n)) != 0) {
            if (Punch(static_cast<std::size_t>(offset), n)) return true;
            const std::vector<std::uint8_t> zeros(n, 0);
            return WriteThrough(static_cast<std::size_t>(offset), zeros) == n;
        }
        std::memset(map_ + offset, 0, n);
        auto [at, added] = erased_.try_emplace(static_cast<std::size_t>(offset), n);
        if (!added && at->second >= n) return true;
        if (!added) {
            erased_bytes_ -= at->second;
            at->second = n;
        }
        erased_bytes_ += n;
        if (erased_bytes_ >= kPunchBatchBytes) PunchErased();
        return true;
    }

    // pwrite lands in the page cache the mapping shows, so reads through the mapping
    // see it at once. What it refuses stays out of the mapping too.
    bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (offset >= size_) return true;
        const auto at = static_cast<std::size_t>(offset);
        const std::size_t n = std::min(data.size(), size_ - at);
        if (!shared_) {
            std::memcpy(map_ + at, data.data(), n);
            return true;
        }
        ForgetErased(at, n);
        ForgetHole(at, n);
        return WriteThrough(at, data.first(n)) == n;
    }

    bool Reserve(std::uint64_t offset, std::uint64_t length) override {
        if (!shared_ || offset >= size_ || length == 0) return true;
        const auto n = std::min<std::uint64_t>(length, size_ - offset);
        const int code =
            ::posix_fallocate(fd_->get(), static_cast<off_t>(offset), static_cast<off_t>(n));
        if (code == 0) return true;
        error_ = HostWriteReason("the player image '" + path_ + "'", code);
        return false;
    }

    // Whether part of the range has no disk yet; a file system that cannot say is taken
    // to have one.
    bool HasHole(std::uint64_t offset, std::uint64_t length) const {
        const off_t hole = ::lseek(fd_->get(), static_cast<off_t>(offset), SEEK_HOLE);
        return hole < 0 || static_cast<std::uint64_t>(hole) < offset + length;
    }

    // A format asks for every block in turn: the hole found for one answers for the
    // blocks after it, until something is written there.
    bool MayHoldData(std::uint64_t offset, std::uint64_t length) const override {
        if (offset >= size_ || length == 0) return false;
        if (offset >= hole_from_ && offset + length <= hole_to_) return false;
        const off_t data = ::lseek(fd_->get(), static_cast<off_t>(offset), SEEK_DATA);
        if (data < 0 && errno != ENXIO) return true;  // ENXIO: only a hole from here on
        const std::uint64_t hole_end = data < 0 ? size_ : static_cast<std::uint64_t>(data);
        if (hole_end < offset + length) return true;
        hole_from_ = offset;
        hole_to_ = hole_end;
        return false;
    }

  private:
    // Bytes of data written to the file at offset, stopping at the first failure.
    std::size_t WriteThrough(std::size_t offset, std::span<const std::uint8_t> data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t wrote = ::pwrite(fd_->get(), data.data() + done, data.size() - done,
                                           static_cast<off_t>(offset + done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                error_ = HostWriteReason("the player image '" + path_ + "'",
                                         wrote == 0 ? ENOSPC : errno);
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        return done;
    }

    void ForgetHole(std::uint64_t offset, std::uint64_t length) {
        if (offset < hole_to_ && offset + length > hole_from_) hole_to_ = 0;
    }

    // A range written again is no longer erased: punching it later would leave a
    // programmed page over a hole.
    void ForgetErased(std::size_t offset, std::size_t length) {
        auto it = erased_.upper_bound(offset);
        if (it != erased_.begin()) --it;
        while (it != erased_.end() && it->first < offset + length) {
            if (it->first + it->second <= offset) {
                ++it;
                continue;
            }
            erased_bytes_ -= it->second;
            it = erased_.erase(it);
        }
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

    // Best effort where it gives disk back: the file system may have no holes.
    bool Punch(std::size_t offset, std::size_t length) {
        if (length == 0) return true;
#if defined(__linux__)
        return ::fallocate(fd_->get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                           static_cast<off_t>(offset), static_cast<off_t>(length)) == 0;
#else
        (void)offset;
        return false;
#endif
    }

    std::unique_ptr<Descriptor> fd_;
    std::uint8_t* map_;
    std::size_t size_;
    bool shared_;
    std::string path_;
    std::map<std::size_t, std::size_t> erased_;  // offset -> length, not yet punched
    std::size_t erased_bytes_ = 0;
    mutable std::uint64_t hole_from_ = 0;  // a range known to be a hole, while hole_to_ > 0
    mutable std::uint64_t hole_to_ = 0;
};

// The process holding the image's lock, from the kernel's table of locks; 0 when it
// cannot be had (no such table, or the holder is not listed).
long LockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = {};
        long pid = 0;
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:02:5678 0 EOF"; waiters carry "->".
        if (std::strstr(line, "->") != nullptr) continue;
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major_number,
                        &minor_number, &inode) != 5) {
            continue;
        }
        if (std::strcmp(kind, "FLOCK") == 0 && inode == st.st_ino &&
            major_number == major(st.st_dev) && minor_number == minor(st.st_dev) && pid > 0) {
            holder = pid;
        }
    }
    std::fclose(locks);
    return holder;
}

std::string OpenReason(const std::string& path, FileMode mode) {
    const int code = errno;
    const std::string why = std::string(" (") + std::strerror(code) + ")";
    if (mode == FileMode::Create) {
        return code == EEXIST ? path + ": cannot create: the file exists"
                              : Reason(path, "cannot create");
    }
    switch (code) {
        case ENOENT:
            return "no such file: " + path;
        case EACCES:
        case EPERM:
            return mode == FileMode::ReadWrite
                       ? "the player image '" + path + "' is read-only for this user" + why +
                             ": velk holds the player for writing even to read it; give "
                             "write permission, or work on a copy"
                       : Reason(path, "cannot open");
        case EROFS:
            return "the player image '" + path + "' is on a read-only file system" + why +
                   ": velk holds the player for writing even to read it; work on a copy";
        default:
            return Reason(path, "cannot open");
    }
}

}  // namespace

std::unique_ptr<Store> OpenFileStore(const std::string& path, FileMode mode, std::uint64_t size,
                                     std::string& error) {
    const int flags = mode == FileMode::Create      ? O_RDWR | O_CREAT | O_EXCL
                      : mode == FileMode::ReadWrite ? O_RDWR
                                                    : O_RDONLY;
    auto fd = std::make_unique<Descriptor>(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (fd->get() < 0) {
        error = OpenReason(path, mode);
        return nullptr;
    }
    if (mode != FileMode::Snapshot && ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            error = Reason(path, "cannot lock");
            return nullptr;
        }
        const long holder = LockHolder(fd->get());
        error = "player busy: " + path + " is in use by another program" +
                (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string());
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
        if (!S_ISREG(st.st_mode)) {
            error = path + ": not a simulated player image (not a regular file)";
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
                                       static_cast<std::size_t>(size), mode != FileMode::Snapshot,
                                       path);
}

}  // namespace velk::sim

#endif
