/*
 * Test links that note or fake what passes over the pipes. RecordingLink hands each call to the
 * link inside it and then adds the outcome to a WireLog, which the links made by one Recording()
 * factory share. ScriptedLink passes nothing on: it answers from a Script, whose queued replies
 * are used up in order and whose chosen transfers fail.
 */
#include "support/recording_link.h"

#include <algorithm>

namespace velk::test {

std::vector<std::vector<std::uint8_t>> WireLog::Tokens() const {
    std::vector<std::vector<std::uint8_t>> tokens;
    for (const WireEvent& e : events_) {
        // Tokens whose write failed are included too, as ok is not looked at.
        if (e.kind == WireEvent::Kind::Write && e.pipe == 3) tokens.push_back(e.bytes);
    }
    return tokens;
}

std::size_t WireLog::CountOf(WireEvent::Kind kind) const {
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [kind](const WireEvent& e) { return e.kind == kind; }));
}

bool RecordingLink::BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) {
    const bool ok = inner_->BulkWrite(pipe, data, count);
    if (log_->enabled())
        log_->Add({WireEvent::Kind::Write, pipe, {data.begin(), data.end()}, ok, count});
    return ok;
}

bool RecordingLink::BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) {
    const bool ok = inner_->BulkRead(pipe, buffer, count);
    if (log_->enabled()) {
        // Should the inner link report more bytes than the buffer holds, the copy stops at the
        // buffer's end while the event keeps the reported count.
        const std::size_t n = std::min<std::size_t>(count, buffer.size());
        log_->Add({WireEvent::Kind::Read,
                   pipe,
                   {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)},
                   ok,
                   count});
    }
    return ok;
}

void RecordingLink::Sleep1ms() {
    inner_->Sleep1ms();
    log_->Add({WireEvent::Kind::Sleep, -1, {}, true, 0});
}

platform::LinkFactory Recording(platform::LinkFactory factory, std::shared_ptr<WireLog> log) {
    return
        [factory = std::move(factory), log = std::move(log)]() -> std::unique_ptr<platform::Link> {
            std::unique_ptr<platform::Link> inner = factory();
            if (!inner) return nullptr;
            // log is copied, not moved, because the factory may be called again.
            return std::make_unique<RecordingLink>(std::move(inner), log);
        };
}

void Script::QueueReply(std::span<const std::uint8_t> head, bool ok) {
    Reply reply;
    reply.bytes.assign(512, 0);
    std::copy_n(head.begin(), std::min<std::size_t>(head.size(), 512), reply.bytes.begin());
    reply.ok = ok;
    replies.push_back(std::move(reply));
}

bool ScriptedLink::BulkWrite(int, std::span<const std::uint8_t> data, std::uint32_t& count) {
    // Writes and reads advance the same counter, so a token and the read after it take two numbers
    // in fail_transfers.
    if (script_->fail_transfers.count(script_->transfers++) > 0) {
        count = script_->failed_count;
        return false;
    }
    count = static_cast<std::uint32_t>(data.size());
    return true;
}

bool ScriptedLink::BulkRead(int, std::span<std::uint8_t> buffer, std::uint32_t& count) {
    // A read failed by its number leaves the queued reply in place for the next read.
    if (script_->fail_transfers.count(script_->transfers++) > 0 || script_->replies.empty()) {
        count = script_->failed_count;
        return false;
    }
    const Script::Reply reply = std::move(script_->replies.front());
    script_->replies.pop_front();
    const std::size_t n = std::min(buffer.size(), reply.bytes.size());
    std::copy_n(reply.bytes.begin(), n, buffer.begin());
    // A negative count stands for the bytes really copied; any other is reported as it is.
    count =
        reply.count >= 0 ? static_cast<std::uint32_t>(reply.count) : static_cast<std::uint32_t>(n);
    return reply.ok;
}

}  // namespace velk::test
