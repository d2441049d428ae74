// What the file system logic needs of the host, and nothing more. Each group has a
// POSIX implementation (posix/) and a Windows one (win32/); the build picks one.
// The logic never calls the host directly, so it runs the same on both.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

// ---- Device link -------------------------------------------------------------
//
// One open link to the player's USB driver, reached by name. All transfers are
// synchronous: they return when the driver has completed or refused the request.

using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// The link name of the player's driver.
inline constexpr const char* kLinkName = "\\\\.\\Velkusb-0";

// Opens the link by name. kInvalidHandle when no player is there.
Handle OpenLink(const char* name);

// Closes it. true when the platform closed the handle. The handle value stays
// what it was with the caller; later transfers on it fail.
bool CloseLink(Handle handle);

// Bulk write of data on pipe N (1: data out, 3: commands). count receives what the
// driver reports as moved. false when the driver refused or failed the request.
bool BulkWrite(Handle handle, int pipe, std::span<const std::uint8_t> data, std::uint32_t& count);

// Bulk read into buffer on pipe N (0: data in). As BulkWrite.
bool BulkRead(Handle handle, int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count);

// The 1 ms pause the player's firmware needs after some commands. On a simulated
// link this advances the simulator's clock instead of waiting.
void Sleep1ms();

// What stands behind an open handle. The USB link, the simulated player and the
// test links all implement it; the platform's OpenLink hands out handles to them.
class Link {
  public:
    virtual ~Link() = default;
    virtual bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) = 0;
    virtual bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) = 0;
    // A simulated link counts the pause; a real one sleeps 1 ms.
    virtual void Sleep1ms() = 0;
};

// Makes one Link each time the player's link name is opened; null when there is none.
using LinkFactory = std::function<std::unique_ptr<Link>()>;

// The application's choice of what stands behind the link name (a simulated
// player, a USB device, a test link). An empty factory detaches: opening then
// fails as with no player plugged in (on Windows: falls back to the driver).
void AttachLink(LinkFactory factory);
bool LinkAttached();

// Puts wrap(the link behind an open handle) in its place while the handle stays open,
// for decorators the application switches on and off around a command. wrap must
// hand back a link (the one it was given, when it has nothing to add). false, with
// nothing changed, when handle is not an open link of an attached factory.
using LinkWrapper = std::function<std::unique_ptr<Link>(std::unique_ptr<Link>)>;
bool RewrapLink(Handle handle, const LinkWrapper& wrap);

// ---- Progress sink and cancel poll ---------------------------------------------
//
// `window` is the transfer's progress window: an HWND on Windows, a velk_progress*
// elsewhere. A null window reports nothing and never cancels.

enum class CancelPollResult { Continue, Cancel, Quit };

void SendTransferRange(void* window, int pages_per_block, std::uint32_t units);  // 1126
void SendTransferStep(void* window, int block_bytes);                            // 1127
CancelPollResult PollCancel(void* window);

// ---- Message box ----------------------------------------------------------------

inline constexpr unsigned kStyleYesNoWarning = 308;  // Yes/No, warning icon, No default
inline constexpr unsigned kStyleOk = 0;
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

int ShowMessageBox(const char* text, unsigned style);

using MessageBoxHandler = int (*)(void* ctx, const char* text, unsigned style);
// Routes message boxes to handler; null restores the default (No, and OK for notices;
// on Windows the system's MessageBoxA).
void SetMessageBoxHandler(MessageBoxHandler handler, void* ctx);

// ---- Host files and folders -------------------------------------------------------

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

inline constexpr unsigned kHostAttrFolder = 0x10;

struct HostEntry {
    std::string name;
    unsigned attribute = 0;       // low byte of the host attribute word; 0x10 folder
    std::uint32_t size = 0;       // bytes (32-bit, as the host's find record)
    std::int64_t write_time = 0;  // seconds since 1970 UTC
};

// Lists a folder in the host's own order, "." and ".." included where the host
// reports them. folder is the folder part of a path, with or without a trailing
// separator; an empty folder means the current one. false when it cannot be listed.
bool ListHostFolder(const std::string& folder, std::vector<HostEntry>& entries);

// The first entry of folder's listing, in the host's own order, whose whole name is
// name: the listing stops there and only that entry's facts are read, so a writer
// looking up one file does not pay for the whole folder. false when the folder cannot
// be listed or holds no such entry.
bool FindHostFolderEntry(const std::string& folder, std::string_view name, HostEntry& found);

// The facts of the host file or folder at path, as its folder's listing would give them
// (a link followed), without listing the folder. false when nothing can be found there.
bool HostPathFacts(const std::string& path, HostEntry& found);

// The facts of the host file open at descriptor fd, named name, as HostPathFacts gives
// them for a path (on Windows the attributes a listing would add are not known: a file
// is "archive", as on other hosts). false when the descriptor cannot be asked.
bool HostDescriptorFacts(int fd, const std::string& name, HostEntry& found);

// A host file opened for "rb" or "wb"; closed when it goes out of scope.
class HostFile {
  public:
    static std::unique_ptr<HostFile> Open(const std::string& path, const char* mode);
    virtual ~HostFile() = default;
    // Reads up to buffer.size() bytes; returns how many arrived.
    virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
    // true once a read has met the end of the file.
    virtual bool AtEnd() const = 0;
    // Writes all of data; false on failure. What is written may wait in a buffer until
    // Close, whose answer is the one that says the file is whole.
    virtual bool Write(std::span<const std::uint8_t> data) = 0;
    // Writes out what waits and closes the file; false when the host refused any of it.
    virtual bool Close() = 0;
};

std::string CurrentFolder();
bool SetCurrentFolder(const std::string& folder);
bool CreateFolder(const std::string& path);

// ---- Time ---------------------------------------------------------------------------

std::int64_t Now();
// Makes Now() give seconds from here on, so that tests running a command twice get the
// same timestamps; 0 gives the host's clock again.
void PinClock(std::int64_t seconds);
// The host's calendar clock, unpinned: each host's own part of Now().
std::int64_t HostClockSeconds();
// Local broken-down time of t; false when the host cannot convert it.
bool LocalTime(std::int64_t t, std::tm& out);
// Standard offset of the local zone from UTC in seconds, counted west (UTC - local).
long TimezoneOffsetSeconds();

}  // namespace velk::platform
