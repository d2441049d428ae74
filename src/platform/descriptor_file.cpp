#include "platform/descriptor_file.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velk::platform {

namespace {

// One call's worth, in the sizes each runtime takes.
constexpr std::size_t kMostAtOnce = std::numeric_limits<int>::max() / 2;

#if defined(_WIN32)
long long ReadAt(int fd, void* into, std::size_t n, std::int64_t at) {
    if (_lseeki64(fd, at, SEEK_SET) < 0) return -1;
    return _read(fd, into, static_cast<unsigned>(n));
}
long long WriteSome(int fd, const void* from, std::size_t n) {
    return _write(fd, from, static_cast<unsigned>(n));
}
#else
long long ReadAt(int fd, void* into, std::size_t n, std::int64_t at) {
    return ::pread(fd, into, n, static_cast<off_t>(at));
}
long long WriteSome(int fd, const void* from, std::size_t n) {
    return ::write(fd, from, n);
}
#endif

}  // namespace

// From the file's start whatever the descriptor's position: a look at the file's first
// bytes before the copy must not shift it.
std::size_t DescriptorFile::Read(std::span<std::uint8_t> buffer) {
    std::size_t got = 0;
    while (got < buffer.size() && !at_end_) {
        const std::size_t want = std::min(buffer.size() - got, kMostAtOnce);
        const long long n = ReadAt(fd_, buffer.data() + got, want, read_at_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A failed read is no end: the caller tells the two apart by AtEnd.
            if (n == 0) at_end_ = true;
            if (n < 0) failed_ = true;
            break;
        }
        got += static_cast<std::size_t>(n);
        read_at_ += n;
    }
    return got;
}

bool DescriptorFile::Write(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t want = std::min(data.size() - done, kMostAtOnce);
        const long long n = WriteSome(fd_, data.data() + done, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velk::platform
