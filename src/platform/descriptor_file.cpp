#include "platform/descriptor_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#else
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
long long WriteOnce(int fd, const void* from, std::size_t n) {
    return _write(fd, from, static_cast<unsigned>(n));
}
#else
long long ReadAt(int fd, void* into, std::size_t n, std::int64_t at) {
    return ::pread(fd, into, n, static_cast<off_t>(at));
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
std::size_t DescriptorFile::ReadSome(std::span<std::uint8_t> into) {
    for (;;) {
        const long long n = ReadAt(fd_, into.data(), std::min(into.size(), kMostAtOnce), read_at_);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) at_end_ = true;
        if (n < 0) failed_ = true;
        if (n <= 0) return 0;
        read_at_ += n;
        return static_cast<std::size_t>(n);
    }
}

bool DescriptorFile::Refill() {
    taken_ = 0;
    held_ = ReadSome(std::span(Buffer(), kHostFileBuffer));
    return held_ > 0;
}

std::size_t DescriptorFile::Read(std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        if (taken_ == held_ && (at_end_ || failed_ || !Refill())) break;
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
