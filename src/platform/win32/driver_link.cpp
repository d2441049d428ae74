// The player's own USB driver, reached as a device in the Windows device namespace.
// Each bulk request is one DeviceIoControl whose input is the pipe number and whose
// output buffer is the data (also for writes, which the driver reads from it).
//
// Windows hands out handle values again once they are closed, and the invalid-handle
// value is also the pseudo-handle of the current process, which CloseHandle accepts.
// So a stale or never-opened device handle could reach, or close, an unrelated object
// of the application. Only handles this file opened and has not closed are passed to
// the system; any other value fails here.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/driver_link.h"
#include "wire/byte_order.h"

namespace velk::platform {

namespace {

constexpr DWORD kIoctlBulkRead = 0x22204E;
constexpr DWORD kIoctlBulkWrite = 0x222051;

std::vector<Handle>& OpenHandles() {
    static std::vector<Handle> handles;
    return handles;
}

bool IsOpen(Handle handle) {
    const std::vector<Handle>& open = OpenHandles();
    return std::find(open.begin(), open.end(), handle) != open.end();
}

HANDLE SystemHandle(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// One bulk request on pipe; buffer is what the driver reads (write) or fills (read). The
// driver's bulk requests take any length, so a whole block in the fast link mode is one
// DeviceIoControl as a page is.
bool BulkRequest(Handle handle, DWORD code, int pipe, void* buffer, std::size_t size,
                 std::uint32_t& count) {
    if (!IsOpen(handle) || pipe < 0) return false;
    if (size > std::numeric_limits<DWORD>::max()) return false;
    std::array<std::uint8_t, 4> pipe_number{};
    StoreLe32(pipe_number, 0, static_cast<std::uint32_t>(pipe));
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(SystemHandle(handle), code, pipe_number.data(),
                                    static_cast<DWORD>(pipe_number.size()), buffer,
                                    static_cast<DWORD>(size), &returned, nullptr);
    count = static_cast<std::uint32_t>(returned);
    return ok != FALSE;
}

}  // namespace

Handle OpenDriverLink(const char* name) {
    const HANDLE system =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (system == INVALID_HANDLE_VALUE) return kInvalidHandle;
    const auto handle = reinterpret_cast<Handle>(system);
    OpenHandles().push_back(handle);
    return handle;
}

bool CloseDriverLink(Handle handle) {
    std::vector<Handle>& open = OpenHandles();
    const auto found = std::find(open.begin(), open.end(), handle);
    if (found == open.end()) return false;
    open.erase(found);
    return CloseHandle(SystemHandle(handle)) != FALSE;
}

bool DriverBulkWrite(Handle handle, int pipe, std::span<const std::uint8_t> data,
                     std::uint32_t& count) {
    // The driver only reads a write's buffer; the call's signature is not const.
    return BulkRequest(handle, kIoctlBulkWrite, pipe, const_cast<std::uint8_t*>(data.data()),
                       data.size(), count);
}

bool DriverBulkRead(Handle handle, int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) {
    return BulkRequest(handle, kIoctlBulkRead, pipe, buffer.data(), buffer.size(), count);
}

void DriverSleep1ms() {
    ::Sleep(1);
}

}  // namespace velk::platform
