#include "platform/descriptor_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "platform/stdio_file.h"

namespace velk::platform {

namespace {

// One call's worth, in the sizes each runtime takes.
constexpr std::size_t kMostAtOnce = std::numeric_limits<int>::max() / 2;

#if defined(_WIN32)
long long ReadAt(int fd, void* into, std::size_t n, std::int64_t at) {
    if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
    return _read(fd, into, static_cast<unsigned>(n));
}
// The runtime has no scattered read: `then` is read only once `first` is full.
long long ReadTwoAt(int fd, std::span<std::uint8_t> first, std::span<std::uint8_t> then,
                    std::int64_t at) {
    const long long n = ReadAt(fd, first.data(), first.size(), at);
    if (n < static_cast<long long>(first.size())) return n;
    const long long more = _read(fd, then.data(), static_cast<unsigned>(then.size()));
    return more < 0 ? n : n + more;
}
long long WriteOnce(int fd, const void* from, std::size_t n) {
    return _write(fd, from, static_cast<unsigned>(n));
}
#else
long long ReadTwoAt(int fd, std::span<std::uint8_t> first, std::span<std::uint8_t> then,
                    std::int64_t at) {
    std::array<iovec, 2> parts{iovec{first.data(), first.size()}, iovec{then.data(), then.size()}};
    return ::preadv(fd, parts.data(), 2, static_cast<off_t>(at));
}
long long WriteOnce(int fd, const void* from, std::size_t n) {
    return ::write(fd, from, n);
}
#endif

}  // namespace

// Left uncleared, as stdio's: it is filled before it is read, and a small file touches
// only the pages it uses.
std::uint8_t* DescriptorFile::Buffer() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kHostFileBuffer);
    return buffer_.get();
}

// From the file's start whatever the descriptor's position: a look at the file's first
// bytes before the copy must not shift it. A failed read is no end: the caller tells the
// two apart by AtEnd.
std::size_t DescriptorFile::ReadAround(std::span<std::uint8_t> first) {
    first = first.first(std::min(first.size(), kMostAtOnce));
    const std::span<std::uint8_t> ahead(Buffer(), kHostFileBuffer);
    for (;;) {
        const long long n = ReadTwoAt(fd_, first, ahead, read_at_);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) at_end_ = true;
        if (n < 0) failed_ = true;
        if (n <= 0) return 0;
        read_at_ += n;
        const std::size_t direct = std::min(static_cast<std::size_t>(n), first.size());
        taken_ = 0;
        held_ = static_cast<std::size_t>(n) - direct;
        return direct;
    }
}

std::size_t DescriptorFile::Read(std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        if (taken_ == held_) {
            if (at_end_ || failed_) break;
            const std::size_t direct = ReadAround(buffer.subspan(got));
            got += direct;
            if (direct == 0) break;
            continue;
        }
        const std::size_t n = std::min(held_ - taken_, buffer.size() - got);
        std::memcpy(buffer.data() + got, buffer_.get() + taken_, n);
        taken_ += n;
        got += n;
    }
    return got;
}

bool DescriptorFile::WriteAll(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const long long n =
            WriteOnce(fd_, data.data() + done, std::min(data.size() - done, kMostAtOnce));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool DescriptorFile::Flush() {
    const std::size_t waiting = std::exchange(held_, 0);
    return waiting == 0 || WriteAll(std::span(buffer_.get(), waiting));
}

bool DescriptorFile::Write(std::span<const std::uint8_t> data) {
    if (failed_) return false;
    if (held_ + data.size() > kHostFileBuffer && !Flush()) return false;
    if (data.size() >= kHostFileBuffer) return WriteAll(data);
    std::memcpy(Buffer() + held_, data.data(), data.size());
    held_ += data.size();
    return true;
}

}  // namespace velk::platform
