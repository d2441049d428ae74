/*
 * Turns the errno value of a failed host write into a message that names what was being written
 * and ends, or nearly ends, with the system's own text.
 */
#include <cerrno>
#include <cstring>

#include "sim/store.h"

namespace velk::sim {

std::string HostWriteReason(const std::string& what, int code) {
    const std::string why = std::string(" (") + std::strerror(code) + ")";
    switch (code) {
        case ENOSPC:
#if defined(EDQUOT)
        // An exhausted quota is reported like a full disk, since freeing space helps in both
        // cases.
        case EDQUOT:
#endif
            return "the host disk is full: " + what + " cannot take more data" + why +
                   "; free some space there and run the command again";
        case EROFS:
            return "the host file system is read-only: " + what + " cannot be written" + why;
        case EIO:
            return "the host disk failed: " + what + " could not be written" + why;
        default:
            return "the host cannot write " + what + why;
    }
}

}  // namespace velk::sim
