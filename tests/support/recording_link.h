// Links for tests of the wire traffic: a recorder that sits in front of any link and
// keeps every transfer and pause in order, and a scripted player that answers reads
// from a queue of canned replies and fails chosen transfers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace velk::test {

struct WireEvent {
    enum class Kind { Write, Read, Sleep };
    Kind kind = Kind::Write;
    int pipe = -1;
    std::vector<std::uint8_t> bytes;  // what was sent, or what the read handed back (count bytes)
    bool ok = true;
    std::uint32_t count = 0;

    bool IsToken(std::uint8_t opcode) const {
        return kind == Kind::Write && pipe == 3 && bytes.size() == 64 && bytes[0] == opcode;
    }
};

// The events of one recording, shared between the test and its links so that it
// outlives a closed link.
class WireLog {
  public:
    const std::vector<WireEvent>& events() const { return events_; }
    // Only the tokens (writes on pipe 3), in order.
    std::vector<std::vector<std::uint8_t>> Tokens() const;
    std::size_t CountOf(WireEvent::Kind kind) const;
    void Clear() { events_.clear(); }
    // While off, transfers pass without being kept (big transfers cost no copies).
    void Enable(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    void Add(WireEvent event) {
        if (enabled_) events_.push_back(std::move(event));
    }

  private:
    std::vector<WireEvent> events_;
    bool enabled_ = true;
};

class RecordingLink final : public platform::Link {
  public:
    RecordingLink(std::unique_ptr<platform::Link> inner, std::shared_ptr<WireLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override;
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override;
    void Sleep1ms() override;

  private:
    std::unique_ptr<platform::Link> inner_;
    std::shared_ptr<WireLog> log_;
};

// Wraps every link that factory makes in a RecordingLink writing to log.
platform::LinkFactory Recording(platform::LinkFactory factory, std::shared_ptr<WireLog> log);

// What a scripted player answers. Writes succeed (count = length) unless failed;
// each read takes the next reply from the queue (up to the buffer's size), or fails
// when the queue is empty.
struct Script {
    struct Reply {
        std::vector<std::uint8_t> bytes;
        bool ok = true;
        // The count the read reports; the size of bytes when unset (-1).
        std::int64_t count = -1;
    };
    std::deque<Reply> replies;
    std::set<std::size_t> fail_transfers;  // by index, counted over writes and reads
    std::uint32_t failed_count = 0;        // what a failed transfer reports
    std::size_t transfers = 0;
    std::size_t pauses = 0;

    // A 512-byte reply that begins with head and is zero after it.
    void QueueReply(std::span<const std::uint8_t> head, bool ok = true);
    void QueueReply(std::initializer_list<std::uint8_t> head, bool ok = true) {
        QueueReply(std::span<const std::uint8_t>(head.begin(), head.size()), ok);
    }
};

class ScriptedLink final : public platform::Link {
  public:
    explicit ScriptedLink(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override;
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override;
    void Sleep1ms() override { ++script_->pauses; }

  private:
    std::shared_ptr<Script> script_;
};

}  // namespace velk::test
