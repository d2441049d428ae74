// A small scripted player behind the link for byte-exact tests of the layers above:
// it records every transfer and pause in order, answers read-id and bad-block
// queries from tables the test sets, keeps page data per chip, and can refuse or fail
// chosen transfers. Unwritten pages read as 0xFF, like erased flash.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "media/identify.h"
#include "media/media_state.h"
#include "platform/platform.h"
#include "wire/byte_order.h"

namespace velk::test {

// A refused write still carries the bytes it tried to send, while a refused read carries none;
// `ok` tells both from a transfer that went through. Pauses keep pipe -1.
struct LinkEvent {
    enum class Kind { Write, Read, Sleep };
    Kind kind;
    int pipe = -1;
    std::vector<std::uint8_t> bytes;  // what was sent, or what was handed back
    bool ok = true;

    // Matches by shape alone and does not look at `ok`, so a refused token matches too.
    bool IsToken(std::uint8_t opcode) const {
        return kind == Kind::Write && pipe == 3 && bytes.size() == 64 && bytes[0] == opcode;
    }
};

using Page = std::array<std::uint8_t, 512>;

// Shared between the test and the link through a shared_ptr, so the record can still be read after
// the link is closed.
struct FakePlayerState {
    std::array<std::uint8_t, 512> read_id{};
    std::array<std::uint8_t, 512> bad_blocks{};
    // Sparse: a page missing from the map is an erased one, so erasing means removing keys.
    std::map<std::pair<int, int>, Page> pages;  // (chip, page within chip)
    std::vector<LinkEvent> events;

    bool refuse_all = false;
    // Counted from 0 over writes and reads together since the state was made; pauses have no
    // index, and ClearEvents does not restart the count. To fail the next transfer use
    // `transfers`, for the one after it `transfers + 1`.
    std::set<std::size_t> fail_transfers;     // indexes into the transfer sequence
    std::uint32_t failed_count = 0;           // count reported by a failed transfer
    std::optional<std::uint32_t> read_count;  // count reported by reads instead of the length
    int opens = 0;

    // What the last token left to do.
    std::uint8_t pending_opcode = 0xFF;
    int pending_chip = 0;
    int pending_page = 0;
    int pending_write_pages = 0;
    std::size_t transfers = 0;

    // Worked out from `read_id` at each call, so a changed reply takes effect at once. A chip
    // beyond the reported count, or beyond the fourth, gets 16 pages; an unknown device code gets
    // the fallback type's geometry.
    int PagesPerBlock(int chip) const {
        const int count = read_id[0];
        if (chip >= count || chip >= 4) return 16;
        // Byte 0 is the chip count and (maker, device) pairs follow, so the device code of chip 0
        // is at byte 2 and that of chip 1 at byte 4.
        const auto type = ChipTypeOf(read_id[static_cast<std::size_t>(2 + 2 * chip)]);
        return kGeometry[static_cast<std::size_t>(type.value_or(kFallbackChipType))]
            .pages_per_block;
    }

    Page PageAt(int chip, int page) const {
        auto it = pages.find({chip, page});
        if (it != pages.end()) return it->second;
        Page erased;
        erased.fill(0xFF);
        return erased;
    }

    void EraseBlock(int address) {
        const int chip = ChipOf(address);
        const int ppb = PagesPerBlock(chip);
        // With 32 pages per block, block 5 drops pages 160 to 191 of its chip.
        for (int p = 0; p < ppb; ++p) pages.erase({chip, BlockOf(address) * ppb + p});
    }

    // Writes bytes into the flash from page first_page of chip on (test set-up).
    void Store(int chip, int first_page, std::span<const std::uint8_t> bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += 512) {
            // Starts zeroed, so a short last page ends in zeros, not 0xFF: 700 bytes fill one page
            // and 188 bytes of the next, followed by 324 zeros.
            Page p{};
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        std::min<std::size_t>(512, bytes.size() - at), p.begin());
            pages[{chip, first_page + static_cast<int>(at / 512)}] = p;
        }
    }

    // Clears the record between the set-up and the call under test.
    void ClearEvents() { events.clear(); }

    std::vector<LinkEvent> Tokens() const {
        std::vector<LinkEvent> out;
        for (const auto& e : events)
            if (e.kind == LinkEvent::Kind::Write && e.pipe == 3) out.push_back(e);
        return out;
    }
};

// Sets the read-id reply for the given (maker, device) pairs.
inline void SetChips(FakePlayerState& s, std::vector<std::pair<std::uint8_t, std::uint8_t>> chips) {
    s.read_id.fill(0);
    s.read_id[0] = static_cast<std::uint8_t>(chips.size());
    // The bound keeps both bytes of a pair inside the reply, which has room for 255 pairs.
    for (std::size_t i = 0; i < chips.size() && 2 + 2 * i < s.read_id.size(); ++i) {
        s.read_id[1 + 2 * i] = chips[i].first;
        s.read_id[2 + 2 * i] = chips[i].second;
    }
}

class FakePlayerLink : public platform::Link {
  public:
    explicit FakePlayerLink(std::shared_ptr<FakePlayerState> s) : s_(std::move(s)) {}

    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        // Built before the transfer is admitted, so that a refused write is recorded with its
        // bytes.
        LinkEvent e{LinkEvent::Kind::Write, pipe, {data.begin(), data.end()}, true};
        // A refused token never reaches TakeToken, so the work left by the token before it stays
        // pending.
        if (!Admit(count)) {
            e.ok = false;
            s_->events.push_back(std::move(e));
            return false;
        }
        count = static_cast<std::uint32_t>(data.size());
        if (pipe == 3 && data.size() == 64) TakeToken(data);
        // Data is stored only while a write token still has pages to come; other data is recorded
        // but changes no page. The opcode starts as 0xFF, so data sent before the first token is
        // not stored either.
        if (pipe == 1 && s_->pending_opcode == 0 && s_->pending_write_pages > 0) {
            Page p{};
            std::copy_n(data.begin(), std::min<std::size_t>(512, data.size()), p.begin());
            s_->pages[{s_->pending_chip, s_->pending_page++}] = p;
            --s_->pending_write_pages;
        }
        s_->events.push_back(std::move(e));
        return true;
    }

    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        LinkEvent e{LinkEvent::Kind::Read, pipe, {}, true};
        if (!Admit(count)) {
            e.ok = false;
            s_->events.push_back(std::move(e));
            return false;
        }
        Answer(buffer);
        // Only the reported count changes: the buffer has been filled in full, and the event below
        // records all of it.
        count = s_->read_count.value_or(static_cast<std::uint32_t>(buffer.size()));
        e.bytes.assign(buffer.begin(), buffer.end());
        s_->events.push_back(std::move(e));
        return true;
    }

    void Sleep1ms() override { s_->events.push_back({LinkEvent::Kind::Sleep, -1, {}, true}); }

  private:
    // Takes the next index even for a transfer it refuses, so later indexes do not shift. On
    // refusal it sets the count itself; on success the caller must.
    bool Admit(std::uint32_t& count) {
        const std::size_t n = s_->transfers++;
        if (s_->refuse_all || s_->fail_transfers.count(n) != 0) {
            count = s_->failed_count;
            return false;
        }
        return true;
    }

    void TakeToken(std::span<const std::uint8_t> t) {
        s_->pending_opcode = t[0];
        const std::uint32_t address = LoadLe32(t, 2);
        const std::uint32_t length = LoadLe32(t, 6);
        // A write token names a whole block address, from which chip and first page are derived; a
        // read token has the page within the chip as its address and the chip in a field of its
        // own at offset 11.
        if (t[0] == 0) {
            s_->pending_chip = ChipOf(static_cast<int>(address));
            s_->pending_page =
                BlockOf(static_cast<int>(address)) * s_->PagesPerBlock(s_->pending_chip);
            // A length of 16384 leaves 32 pages to take, one per data write.
            s_->pending_write_pages = static_cast<int>(length / 512);
        } else if (t[0] == 1) {
            s_->pending_chip = LoadLe16(t, 11);
            s_->pending_page = static_cast<int>(address);
        } else if (t[0] == 3) {
            // Takes effect with the token itself, as no data follows an erase.
            s_->EraseBlock(static_cast<int>(address));
        }
    }

    void Answer(std::span<std::uint8_t> buffer) {
        switch (s_->pending_opcode) {
            case 1:
                for (std::size_t at = 0; at < buffer.size(); at += 512) {
                    // The page advances with the reading, so a further read without a new token
                    // goes on where this one stopped.
                    const Page p = s_->PageAt(s_->pending_chip, s_->pending_page++);
                    std::copy_n(p.begin(), std::min<std::size_t>(512, buffer.size() - at),
                                buffer.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
            case 2:
                std::copy_n(s_->read_id.begin(), std::min(buffer.size(), s_->read_id.size()),
                            buffer.begin());
                break;
            case 4:
                std::copy_n(s_->bad_blocks.begin(), std::min(buffer.size(), s_->bad_blocks.size()),
                            buffer.begin());
                break;
            // Leaves the caller's buffer as it was, and that content is what the event records.
            default:
                break;
        }
    }

    std::shared_ptr<FakePlayerState> s_;
};

// Attaches a fake player behind the link, with a fresh media state and the link
// open; detaches on destruction.
class FakePlayer {
  public:
    explicit FakePlayer(std::vector<std::pair<std::uint8_t, std::uint8_t>> chips = {{0xEC, 0x73}})
        : state_(std::make_shared<FakePlayerState>()) {
        SetChips(*state_, std::move(chips));
        state_->bad_blocks.fill(0xFF);
        // Runs before the handle is stored below, so the reset cannot lose it.
        ResetMediaState();
        // The factory captures this copy instead of `this`, so it holds the state by itself and
        // does not depend on the FakePlayer object.
        auto s = state_;
        platform::AttachLink([s]() -> std::unique_ptr<platform::Link> {
            ++s->opens;
            return std::make_unique<FakePlayerLink>(s);
        });
        Media().device_handle = platform::OpenLink(platform::kLinkName);
    }
    // Closes while the handle is still known, then removes the factory so that a later open does
    // not reach this player.
    ~FakePlayer() {
        platform::CloseLink(Media().device_handle);
        Media().device_handle = platform::kInvalidHandle;
        platform::AttachLink({});
    }
    // A copy's destructor would close and detach the link its original still uses.
    FakePlayer(const FakePlayer&) = delete;
    FakePlayer& operator=(const FakePlayer&) = delete;

    FakePlayerState& state() { return *state_; }
    FakePlayerState* operator->() { return state_.get(); }

  private:
    std::shared_ptr<FakePlayerState> state_;
};

}  // namespace velk::test
