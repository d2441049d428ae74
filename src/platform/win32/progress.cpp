// The progress window of a transfer: two notifications sent to it, and the cancel poll
// of the calling thread's message queue after each block.
#include <windows.h>

#include "platform/platform.h"

namespace velk::platform {

namespace {

constexpr UINT kMsgTransferRange = 1126;  // WM_USER + 102
constexpr UINT kMsgTransferStep = 1127;   // WM_USER + 103
constexpr WPARAM kEscape = 0x1B;

HWND WindowOf(void* window) {
    return static_cast<HWND>(window);
}

enum class PumpResult { Dispatched, Quit, Failed };

// Retrieves, translates and dispatches the next message of the thread's queue.
PumpResult PumpMessage() {
    MSG msg{};
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) return PumpResult::Quit;
    if (got == -1) return PumpResult::Failed;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return PumpResult::Dispatched;
}

// A click stands for a cancel when its recorded cursor point falls in the progress
// window; a window without a rectangle never matches.
bool PointInWindow(HWND window, POINT pt) {
    RECT rect{};
    if (GetWindowRect(window, &rect) == FALSE) return false;
    return PtInRect(&rect, pt) != FALSE;
}

bool IsCancelRequest(HWND window, const MSG& msg) {
    switch (msg.message) {
        case WM_DESTROY:
            return true;
        case WM_CHAR:
            return msg.wParam == kEscape;
        case WM_NULL:
            return PointInWindow(window, msg.pt);
        default:
            return false;
    }
}

}  // namespace

void SendTransferRange(void* window, int pages_per_block, std::uint32_t units) {
    if (window == nullptr) return;
    SendMessageA(WindowOf(window), kMsgTransferRange, static_cast<WPARAM>(pages_per_block),
                 static_cast<LPARAM>(units));
}

void SendTransferStep(void* window, int block_bytes) {
    if (window == nullptr) return;
    SendMessageA(WindowOf(window), kMsgTransferStep, 0, static_cast<LPARAM>(block_bytes));
}

CancelPollResult PollCancel(void* window) {
    if (window == nullptr) return CancelPollResult::Continue;
    const HWND progress = WindowOf(window);
    for (;;) {
        MSG head{};
        if (PeekMessageA(&head, nullptr, 0, 0, PM_NOREMOVE) == FALSE) {
            return CancelPollResult::Continue;
        }
        // A cancel request stays queued, for the application's own loop to see.
        if (IsCancelRequest(progress, head)) return CancelPollResult::Cancel;
        switch (PumpMessage()) {
            case PumpResult::Dispatched:
                break;
            case PumpResult::Quit:
                // The pump took the application's quit request; put one back so that
                // its own message loop still ends.
                PostQuitMessage(0);
                return CancelPollResult::Quit;
            case PumpResult::Failed:
                // Nothing could be retrieved; go on rather than spin on the queue.
                return CancelPollResult::Continue;
        }
    }
}

}  // namespace velk::platform
