// The progress sink on POSIX: `window` is the application's velk_progress, whose
// callbacks stand in for the window messages and the message-queue poll.
#include "platform/platform.h"
#include "velk/velk.h"

namespace velk::platform {

namespace {

const velk_progress* SinkOf(void* window) {
    return static_cast<const velk_progress*>(window);
}

}  // namespace

void SendTransferRange(void* window, int pages_per_block, std::uint32_t units) {
    const velk_progress* sink = SinkOf(window);
    if (sink == nullptr || sink->on_range == nullptr) return;
    sink->on_range(sink->ctx, pages_per_block, units);
}

void SendTransferStep(void* window, int block_bytes) {
    const velk_progress* sink = SinkOf(window);
    if (sink == nullptr || sink->on_step == nullptr) return;
    sink->on_step(sink->ctx, block_bytes);
}

CancelPollResult PollCancel(void* window) {
    const velk_progress* sink = SinkOf(window);
    if (sink == nullptr || sink->poll == nullptr) return CancelPollResult::Continue;
    switch (sink->poll(sink->ctx)) {
        case VELK_POLL_CANCEL:
            return CancelPollResult::Cancel;
        case VELK_POLL_QUIT:
            return CancelPollResult::Quit;
        default:
            // Anything unknown keeps the transfer going rather than losing it halfway.
            return CancelPollResult::Continue;
    }
}

}  // namespace velk::platform
