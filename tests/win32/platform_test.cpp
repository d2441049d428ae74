// The Windows platform layer: the cancel poll and progress messages on a real window
// and message queue, the driver link's handle guard and meter, host files and host time.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/driver_link.h"
#include "platform/meter.h"
#include "platform/platform.h"

namespace velk::platform {
namespace {

// The defaulted comparison lets a test check message and both parameters in one EXPECT_EQ.
struct Seen {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    bool operator==(const Seen&) const = default;
};

// Shared by the window procedure and the tests, because a plain callback has no fixture to write
// to. It outlives each case, so a test that counts entries must start from a cleared list.
std::vector<Seen>& Dispatched() {
    static std::vector<Seen> seen;
    return seen;
}

// Sees messages that are dispatched or sent, but not those still in the queue or removed without
// dispatch. The tests rely on this to tell what PollCancel passed on from what it left behind.
LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    Dispatched().push_back({message, wparam, lparam});
    return DefWindowProcA(window, message, wparam, lparam);
}

// Left, top, right, bottom: a window 300 wide and 200 high. The cursor test below probes these
// very edges, so its points must change along with them.
constexpr RECT kWindowRect{100, 100, 400, 300};

// Removes posted messages without dispatching them, so they leave no trace in Dispatched(). The
// null window filter covers the whole thread, a pending WM_QUIT included.
void DrainQueue() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
    }
}

// A message-only window needs no display; it still has the rectangle it was made with.
class MessageWindow : public ::testing::Test {
  protected:
    // Creating the window already sends messages to RecordingProc, so the record is cleared last;
    // otherwise each case would begin with entries it did not cause.
    void SetUp() override {
        WNDCLASSA wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "velk_test_window";
        RegisterClassA(&wc);  // already registered by an earlier case is fine
        window_ = CreateWindowExA(0, wc.lpszClassName, "progress", WS_OVERLAPPED, kWindowRect.left,
                                  kWindowRect.top, kWindowRect.right - kWindowRect.left,
                                  kWindowRect.bottom - kWindowRect.top, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
        ASSERT_NE(window_, nullptr);
        DrainQueue();
        Dispatched().clear();
    }
    // The first drain drops what the case left behind, such as an Escape or a quit request that
    // would end a later poll. The second takes whatever destroying the window has queued.
    void TearDown() override {
        DrainQueue();
        DestroyWindow(window_);
        DrainQueue();
    }

    // A failed assertion here leaves only this helper; the calling test goes on.
    void Post(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
        ASSERT_NE(PostMessageA(window_, message, wparam, lparam), FALSE);
    }
    // Posted messages record the cursor position at the time they are posted.
    void PostAt(POINT pt, UINT message) {
        ASSERT_NE(SetCursorPos(pt.x, pt.y), FALSE);
        Post(message);
    }
    // The message at the head of the queue, left there; WM_APP + 99 when it is empty.
    UINT Head() {
        MSG msg{};
        return PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE) != FALSE ? msg.message : WM_APP + 99;
    }
    std::vector<UINT> DispatchedMessages() const {
        std::vector<UINT> messages;
        for (const Seen& s : Dispatched()) messages.push_back(s.message);
        return messages;
    }

    HWND window_ = nullptr;
};

// Must equal the value Head() returns for an empty queue, and no case may post this number itself.
constexpr UINT kEmpty = WM_APP + 99;

// The poll must not wait for input: with nothing queued, a blocking call would hang here.
TEST_F(MessageWindow, EmptyQueueContinuesAtOnce) {
    EXPECT_EQ(PollCancel(window_), CancelPollResult::Continue);
    EXPECT_TRUE(Dispatched().empty());
}

// The last two fields together show where the messages went: passed on to the window, or still
// waiting in the queue.
struct PollCase {
    const char* what;
    std::vector<std::pair<UINT, WPARAM>> posted;
    CancelPollResult result;
    std::vector<UINT> dispatched;
    UINT head_after;  // the message left at the head of the queue
};

// In the fourth case five messages are posted. The first three are dispatched, the Escape stops
// the poll and stays at the head, and WM_APP + 2 waits behind it. In the last case the key-down is
// consumed, and the WM_CHAR made from it is what cancels and remains.
TEST_F(MessageWindow, PollOutcomeByMessage) {
    const std::vector<PollCase> cases{
        {"Escape character cancels and stays queued",
         {{WM_CHAR, 0x1B}},
         CancelPollResult::Cancel,
         {},
         WM_CHAR},
        {"another character is dispatched",
         {{WM_CHAR, 'a'}},
         CancelPollResult::Continue,
         {WM_CHAR},
         kEmpty},
        {"WM_DESTROY cancels", {{WM_DESTROY, 0}}, CancelPollResult::Cancel, {}, WM_DESTROY},
        {"messages before a cancel are dispatched in order",
         {{WM_APP, 0}, {WM_CHAR, 'x'}, {WM_APP + 1, 0}, {WM_CHAR, 0x1B}, {WM_APP + 2, 0}},
         CancelPollResult::Cancel,
         {WM_APP, WM_CHAR, WM_APP + 1},
         WM_CHAR},
        {"a key-down of Escape is translated; its character then cancels",
         {{WM_KEYDOWN, VK_ESCAPE}},
         CancelPollResult::Cancel,
         {WM_KEYDOWN},
         WM_CHAR},
    };
    for (const PollCase& c : cases) {
        // Cancelling cases leave their message in the queue, where it would cancel the next case
        // too.
        SCOPED_TRACE(c.what);
        DrainQueue();
        Dispatched().clear();
        // For key messages the low word of lparam is the repeat count, so 1 stands for a single
        // key press.
        for (const auto& [message, wparam] : c.posted) Post(message, wparam, 1);
        EXPECT_EQ(PollCancel(window_), c.result);
        EXPECT_EQ(DispatchedMessages(), c.dispatched);
        EXPECT_EQ(Head(), c.head_after);
    }
}

TEST_F(MessageWindow, QuitIsTakenAndPostedAgain) {
    Post(WM_APP);
    // Windows hands out a quit request only once no posted messages remain, so the WM_APP is
    // dispatched first. The exit code 3 serves to tell this request from the one PollCancel posts.
    PostQuitMessage(3);
    EXPECT_EQ(PollCancel(window_), CancelPollResult::Quit);
    EXPECT_EQ(DispatchedMessages(), std::vector<UINT>{WM_APP});
    // The application's own loop still sees a quit request.
    MSG msg{};
    ASSERT_NE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE), FALSE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    // The exit code is not carried over: the application's loop gets 0, not the 3 given above.
    EXPECT_EQ(msg.wParam, 0u);
}

// The rectangle is half-open: x from 100 up to but not including 400, y from 100 up to but not
// including 300. The corner (100, 100) therefore cancels, while x = 400 or y = 300 does not.
TEST_F(MessageWindow, NullMessageCancelsOnlyInsideTheWindow) {
    struct Point {
        const char* what;
        POINT pt;
        CancelPollResult result;
    };
    const std::array<Point, 5> points{{
        {"inside", {250, 200}, CancelPollResult::Cancel},
        {"top-left corner is inside", {100, 100}, CancelPollResult::Cancel},
        {"right edge is outside", {400, 200}, CancelPollResult::Continue},
        {"bottom edge is outside", {250, 300}, CancelPollResult::Continue},
        {"far outside", {20, 20}, CancelPollResult::Continue},
    }};
    for (const Point& p : points) {
        SCOPED_TRACE(p.what);
        DrainQueue();
        Dispatched().clear();
        PostAt(p.pt, WM_NULL);
        EXPECT_EQ(PollCancel(window_), p.result);
        // A cancelling WM_NULL stays queued and undispatched; any other is dispatched once and
        // leaves the queue empty.
        const bool cancelled = p.result == CancelPollResult::Cancel;
        EXPECT_EQ(Dispatched().size(), cancelled ? 0u : 1u);
        EXPECT_EQ(Head(), cancelled ? static_cast<UINT>(WM_NULL) : kEmpty);
    }
}

// Without a rectangle for the progress window the cursor test cannot match.
TEST_F(MessageWindow, NullMessageWithoutWindowRectangleIsDispatched) {
    // Its rectangle would have covered the point (250, 200), so only the destroyed handle can
    // explain the Continue. The message itself is posted to window_, which shows that the poll
    // also serves messages of other windows.
    HWND gone = CreateWindowExA(0, "velk_test_window", "gone", WS_OVERLAPPED, 0, 0, 1000, 1000,
                                HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(gone, nullptr);
    DestroyWindow(gone);
    DrainQueue();
    Dispatched().clear();
    PostAt({250, 200}, WM_NULL);
    EXPECT_EQ(PollCancel(gone), CancelPollResult::Continue);
    EXPECT_EQ(DispatchedMessages(), std::vector<UINT>{WM_NULL});
}

// With no window the queue is left alone: even an Escape is neither acted on nor removed.
TEST_F(MessageWindow, NullWindowNeitherCancelsNorDispatches) {
    Post(WM_CHAR, 0x1B);
    EXPECT_EQ(PollCancel(nullptr), CancelPollResult::Continue);
    EXPECT_TRUE(Dispatched().empty());
    EXPECT_EQ(Head(), static_cast<UINT>(WM_CHAR));
}

// Dispatched() is read without running a message loop, so both calls must deliver their message
// before they return; a posted one would be missing here.
TEST_F(MessageWindow, ProgressMessagesReachTheWindowWithTheirValues) {
    // 0x80000001 does not fit a signed 32-bit integer, so a conversion that clamps or loses the
    // top bit would show.
    SendTransferRange(window_, 32, 0x80000001u);
    SendTransferStep(window_, 16384);
    SendTransferRange(nullptr, 16, 5);  // nobody to tell
    // Two entries from three calls: the one with a null window adds nothing.
    ASSERT_EQ(Dispatched().size(), 2u);
    EXPECT_EQ(Dispatched()[0].message, 1126u);
    EXPECT_EQ(Dispatched()[0].wparam, 32u);
    // The unit count is unsigned; it arrives whole in the low 32 bits.
    EXPECT_EQ(static_cast<std::uint32_t>(Dispatched()[0].lparam), 0x80000001u);
    EXPECT_EQ((Seen{1127, 0, 16384}), Dispatched()[1]);
}

// ---- Driver link ----------------------------------------------------------------

TEST(DriverLink, NoDriverMeansNoLink) {
    EXPECT_EQ(OpenDriverLink(kLinkName), kInvalidHandle);
}

// The invalid-handle value doubles as the current process's pseudo-handle, and a
// closed handle's value may be reused for another object of the application.
TEST(DriverLink, HandlesItDidNotOpenAreNeverUsed) {
    std::array<char, MAX_PATH> folder{};
    ASSERT_NE(GetTempPathA(static_cast<DWORD>(folder.size()), folder.data()), 0u);
    const std::string path = std::string(folder.data()) + "velk_driver_link_test.bin";
    // Opened without sharing and deleted when its handle closes, so the CloseHandle at the end of
    // the test also cleans up.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A valid, open handle with read and write access: if the link passed it on to Windows, the
    // calls could succeed on the application's file.
    const auto foreign = reinterpret_cast<Handle>(file);

    std::array<std::uint8_t, 512> data{};
    std::uint32_t count = 77;
    for (const Handle h : {kInvalidHandle, foreign}) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(DriverBulkWrite(h, 1, data, count));
        EXPECT_FALSE(DriverBulkRead(h, 0, data, count));
        EXPECT_FALSE(CloseDriverLink(h));
    }
    // The application's file is still open.
    DWORD written = 0;
    // A CloseDriverLink that had closed the foreign handle would make this write fail.
    EXPECT_NE(WriteFile(file, data.data(), 4, &written, nullptr), FALSE);
    EXPECT_NE(CloseHandle(file), FALSE);
}

// With nothing attached the registry reaches the host's driver, and the meter counts
// what passes there. A plain file stands in for the driver's device: it opens, and
// refuses the driver's requests.
TEST(DriverLink, TheMeterCountsTransfersAndPausesOnTheDriversLink) {
    std::array<char, MAX_PATH> folder{};
    ASSERT_NE(GetTempPathA(static_cast<DWORD>(folder.size()), folder.data()), 0u);
    const std::string path = std::string(folder.data()) + "velk_driver_meter_test.bin";
    std::FILE* stand_in = std::fopen(path.c_str(), "wb");
    ASSERT_NE(stand_in, nullptr);
    std::fclose(stand_in);

    // An empty link clears the registry's choice, so OpenLink goes on to the driver and takes the
    // file's path as the device name.
    AttachLink({});
    const Handle h = OpenLink(path.c_str());
    ASSERT_NE(h, kInvalidHandle);
    std::array<std::uint8_t, 64> token{};
    token[0] = 3;
    token[1] = 1;
    std::uint32_t count = 0;
    // Both transfers fail, yet each still adds one to its pipe's transfer count. The byte and
    // token counts stay at 0, because nothing was accepted.
    EXPECT_FALSE(BulkWrite(h, 3, token, count));
    EXPECT_FALSE(BulkRead(h, 0, token, count));
    Sleep1ms();
    EXPECT_TRUE(CloseLink(h));
    DeleteFileA(path.c_str());

    // Read after the link is closed: the figures must outlast the handle.
    const velk_meter m = ReadMeter();
    EXPECT_EQ(m.transfers[3], 1u);
    EXPECT_EQ(m.transfers[0], 1u);
    EXPECT_EQ(m.bytes[3], 0u);
    EXPECT_EQ(m.tokens[3], 0u) << "a token the driver refused was not taken";
    EXPECT_EQ(m.pauses, 1u);
    EXPECT_EQ(m.nand_known, 0) << "behind a real driver the NAND work is not known";
    // The driver's link is synchronous: a frame each. The default figure prices the
    // queued libusb link, where the read goes out behind the erase in one frame.
    EXPECT_DOUBLE_EQ(m.link_sync_s[VELK_SPEED_FULL], 2e-3);
    // A full-speed frame lasts 1 ms, so two transfers with a frame each take 2e-3 s and the two
    // sharing a frame take 1e-3 s. The pause is in neither figure.
    EXPECT_DOUBLE_EQ(m.link_s[VELK_SPEED_FULL], 1e-3);
}

// ---- Host files and folders -------------------------------------------------------

class HostFolder : public ::testing::Test {
  protected:
    // The process id in the name keeps test runs that overlap apart. The current folder is
    // remembered because some cases move into the test's own folders.
    void SetUp() override {
        std::array<char, MAX_PATH> temp{};
        ASSERT_NE(GetTempPathA(static_cast<DWORD>(temp.size()), temp.data()), 0u);
        root_ = std::string(temp.data()) + "velk_host_" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(CreateFolder(root_));
        previous_ = CurrentFolder();
    }
    // The order matters. Windows does not remove a process's current folder, so that is left
    // first. Only empty folders can be removed, so files go before folders, folders in reverse
    // order of creation so that nested ones precede their parents, and the root goes last.
    void TearDown() override {
        SetCurrentFolder(previous_);
        for (const std::string& f : files_) DeleteFileA(f.c_str());
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
            RemoveDirectoryA(it->c_str());
        RemoveDirectoryA(root_.c_str());
    }
    // Uses EXPECT and an early return because ASSERT cannot be used in a function that returns a
    // value. Only a file that was created is listed for removal; a size of 0 leaves an empty file.
    std::string Put(const std::string& name, std::size_t size) {
        const std::string path = root_ + "\\" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return path;
        std::vector<char> bytes(size, 'v');
        if (size > 0) std::fwrite(bytes.data(), 1, size, f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    // The name must be new within the case, since CreateFolder reports failure for a folder that
    // exists.
    std::string Folder(const std::string& name) {
        const std::string path = root_ + "\\" + name;
        EXPECT_TRUE(CreateFolder(path));
        folders_.push_back(path);
        return path;
    }

    std::string root_;
    std::string previous_;
    std::vector<std::string> files_;
    std::vector<std::string> folders_;
};

// The pointer refers into the vector, so it is good only until the list is changed or filled
// again. Names are compared exactly, case included.
const HostEntry* Find(const std::vector<HostEntry>& entries, const std::string& name) {
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const HostEntry& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

TEST_F(HostFolder, ListingGivesNamesAttributesAndSizes) {
    Put("song.mp3", 1234);
    Put("empty.txt", 0);
    Folder("album");
    // A trailing separator of either kind must not change the result.
    for (const std::string& spelling : {root_, root_ + "\\", root_ + "/"}) {
        SCOPED_TRACE(spelling);
        std::vector<HostEntry> entries;
        ASSERT_TRUE(ListHostFolder(spelling, entries));
        // The listing keeps the two dot entries, so code that descends into subfolders has to skip
        // them.
        EXPECT_NE(Find(entries, "."), nullptr);
        EXPECT_NE(Find(entries, ".."), nullptr);
        const HostEntry* song = Find(entries, "song.mp3");
        ASSERT_NE(song, nullptr);
        EXPECT_EQ(song->size, 1234u);
        EXPECT_EQ(song->attribute & kHostAttrFolder, 0u);
        // Allows two minutes between writing and checking. A time shifted by a zone or daylight
        // saving hour, 3600 seconds, would still be caught.
        EXPECT_NEAR(static_cast<double>(song->write_time), static_cast<double>(Now()), 120.0);
        const HostEntry* empty = Find(entries, "empty.txt");
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->size, 0u);
        const HostEntry* album = Find(entries, "album");
        ASSERT_NE(album, nullptr);
        EXPECT_EQ(album->attribute & kHostAttrFolder, kHostAttrFolder);
        EXPECT_EQ(album->size, 0u);
    }
}

TEST_F(HostFolder, MissingFolderCannotBeListed) {
    // Starts with one entry to show that a failed listing empties the vector and does not leave
    // old entries in it.
    std::vector<HostEntry> entries{HostEntry{}};
    EXPECT_FALSE(ListHostFolder(root_ + "\\absent", entries));
    EXPECT_TRUE(entries.empty());
}

TEST_F(HostFolder, CurrentFolderIsListedByEmptyName) {
    Put("here.bin", 3);
    ASSERT_TRUE(SetCurrentFolder(root_));
    std::vector<HostEntry> entries;
    ASSERT_TRUE(ListHostFolder("", entries));
    EXPECT_NE(Find(entries, "here.bin"), nullptr);
    EXPECT_FALSE(SetCurrentFolder(root_ + "\\absent"));
}

TEST_F(HostFolder, CurrentFolderFollowsSetCurrentFolder) {
    const std::string sub = Folder("sub");
    ASSERT_TRUE(SetCurrentFolder(sub));
    // Compare case-insensitively: the runtime may spell the drive or folders its own way.
    std::string now = CurrentFolder();
    std::string want = sub;
    // Both paths get the same treatment, separators first and then case, so that only a real
    // difference in location remains.
    for (std::string* s : {&now, &want}) {
        std::replace(s->begin(), s->end(), '/', '\\');
        std::transform(s->begin(), s->end(), s->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    EXPECT_EQ(now, want);
    EXPECT_FALSE(CreateFolder(sub));  // already there
}

TEST_F(HostFolder, FilesWriteAndReadBack) {
    const std::string path = root_ + "\\data.bin";
    // This file is not made through Put, so it is listed by hand, and before the first assertion
    // so that an early exit still removes it.
    files_.push_back(path);
    std::array<std::uint8_t, 300> bytes{};
    // The product wraps at 256: index 37 gives 259, stored as 3. As 7 is odd, the first 256
    // entries take every byte value once, including the line feed and 0x1A that a text-mode file
    // would alter or stop at.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    {
        // The inner scope lets go of the writer before the same path is opened for reading.
        auto out = HostFile::Open(path, "wb");
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(out->Write(bytes));
    }
    auto in = HostFile::Open(path, "rb");
    ASSERT_NE(in, nullptr);
    std::array<std::uint8_t, 512> back{};
    // Asking for 512 bytes of a 300-byte file gives a short count and runs into the end, which is
    // what AtEnd then reports.
    EXPECT_EQ(in->Read(back), bytes.size());
    EXPECT_TRUE(in->AtEnd());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));

    EXPECT_EQ(HostFile::Open(root_ + "\\absent.bin", "rb"), nullptr);
    // A folder is refused as well, although it exists.
    EXPECT_EQ(HostFile::Open(Folder("dir"), "rb"), nullptr);
}

// ---- Time ------------------------------------------------------------------------

TEST(HostTime, ZoneOffsetIsCountedWestOfUtc) {
    ASSERT_EQ(_putenv("TZ=EST5"), 0);
    // No _tzset call stands between the change of TZ and this one, so the function has to pick up
    // the new zone by itself. West is positive: five hours give 18000.
    EXPECT_EQ(TimezoneOffsetSeconds(), 5 * 3600);
    ASSERT_EQ(_putenv("TZ=UTC0"), 0);
    EXPECT_EQ(TimezoneOffsetSeconds(), 0);
}

// The moment lies beyond 2147483647, the last second a signed 32-bit time can hold, so a narrowed
// value would give a wrong date or fail.
TEST(HostTime, LocalTimeReachesPast2038) {
    ASSERT_EQ(_putenv("TZ=UTC0"), 0);
    _tzset();
    std::tm out{};
    ASSERT_TRUE(LocalTime(4102444800LL, out));  // 2100-01-01 00:00:00 UTC
    // tm_year counts from 1900, so 2100 is 200; tm_mon counts from 0, so January is 0.
    EXPECT_EQ(out.tm_year, 200);
    EXPECT_EQ(out.tm_mon, 0);
    EXPECT_EQ(out.tm_mday, 1);
    EXPECT_FALSE(LocalTime(-100000, out));  // the runtime has no times before 1970
}

}  // namespace
}  // namespace velk::platform
