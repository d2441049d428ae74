#include "core/host_times.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace velk::cli {

bool SetHostTime(const std::string& path, std::int32_t write_time) {
    if (write_time < 0) return true;
    const timespec times[2] = {{0, UTIME_OMIT}, {write_time, 0}};
    // A link the walk did not make is not followed out of the folder.
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace velk::cli
