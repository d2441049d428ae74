// Fuzzes the simulated player's side of the link: any sequence of transfers on any
// pipe, tokens whole or mangled, power cuts in between. The player must never crash,
// never report more bytes than it was given or asked for, and keep its NAND rules.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/token_ops.h"
#include "sim/player.h"

namespace {

using namespace velk;
using namespace velk::fuzz;

// A cursor over the fuzz input that only moves forward. Past the end Byte gives 0, so a step cut
// off in the middle still decodes to definite values.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Low byte first, for up to 4 bytes: 0x34 then 0x12 gives 0x1234.
    std::uint32_t Le(int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    std::vector<std::uint8_t> Take(std::size_t n) {
        // Shortens the request to what is left: with 10 bytes remaining, Take(100) returns 10. The
        // inner min keeps the unsigned subtraction from wrapping.
        n = std::min(n, size_ - std::min(at_, size_));
        std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Aborting is what makes the fuzzer record the input as a finding; the message goes out first.
[[noreturn]] void Fail(const char* what, std::uint32_t count, std::size_t limit) {
    std::fprintf(stderr, "player: %s (count %u, limit %zu)\n", what, count, limit);
    std::abort();
}

// Each step takes one operation byte and then that operation's arguments. The limit of 256 steps
// bounds the run time however long the input is.
void Run(sim::Player& player, Input& in) {
    std::vector<std::uint8_t> buffer;
    for (int steps = 0; !in.empty() && steps < 256; ++steps) {
        std::uint32_t count = 0;
        switch (in.Byte() % token_ops::kOpCount) {
            case token_ops::kWrite: {
                const int pipe = in.Byte() % 5;
                // The length is two bytes, capped at kMaxTransfer and then cut to the input that
                // remains. The seed builder writes the same layout: operation, pipe, length, data.
                const std::vector<std::uint8_t> data =
                    in.Take(std::min<std::size_t>(in.Le(2), token_ops::kMaxTransfer));
                const bool ok = player.BulkWrite(pipe, data, count);
                // Two rules are checked: the count never exceeds the bytes handed over, and a
                // failed transfer reports 0.
                if (count > data.size() || (!ok && count != 0))
                    Fail("write count", count, data.size());
                break;
            }
            case token_ops::kRead: {
                const int pipe = in.Byte() % 5;
                // A read carries only its length; unlike a write, no data bytes follow it in the
                // input.
                buffer.assign(std::min<std::size_t>(in.Le(2), token_ops::kMaxTransfer), 0);
                const bool ok = player.BulkRead(pipe, buffer, count);
                if (count > buffer.size() || (!ok && count != 0))
                    Fail("read count", count, buffer.size());
                break;
            }
            case token_ops::kSleep:
                player.Sleep1ms();
                break;
            case token_ops::kCutPower:
                player.CutPowerAfter(in.Byte(), in.Byte() % 40);
                break;
            case token_ops::kRestorePower:
                player.RestorePower();
                break;
            case token_ops::kToken: {
                // Builds a token with its fields in place, which random write data would seldom
                // hit: command in byte 0, address in 2 to 5, length in 6 to 9, chip in 11 and 12,
                // all low byte first. Only the token is sent, so any data transfer has to come
                // from later steps.
                std::array<std::uint8_t, sim::kTokenBytes> token{};
                token[0] = in.Byte() % 6;
                token[1] = 1;
                const std::uint32_t address = in.Le(4);
                const std::uint32_t length = in.Le(4);
                const std::uint32_t chip = in.Le(2);
                for (int i = 0; i < 4; ++i) {
                    token[static_cast<std::size_t>(2 + i)] =
                        static_cast<std::uint8_t>(address >> (8 * i));
                    token[static_cast<std::size_t>(6 + i)] =
                        static_cast<std::uint8_t>(length >> (8 * i));
                }
                token[11] = static_cast<std::uint8_t>(chip);
                token[12] = static_cast<std::uint8_t>(chip >> 8);
                player.BulkWrite(sim::kCommandPipe, token, count);
                if (count > token.size()) Fail("token count", count, token.size());
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // The chip set first: one or two of the small chips, some bad blocks.
    static constexpr std::array<std::uint8_t, 3> kDevices{0xE3, 0xE6, 0x73};
    sim::PlayerConfig config;
    config.chips.clear();
    // The header is decoded in a fixed order that the token seeds must follow. The bytes 0, 0, 1,
    // 9, 0 mean one chip, the first device in the table, one bad block, and its number 9.
    const int chips = (in.Byte() & 1) + 1;
    for (int c = 0; c < chips; ++c)
        config.chips.push_back({0xEC, kDevices[in.Byte() % kDevices.size()]});
    const int bad = in.Byte() & 3;
    for (int i = 0; i < bad; ++i) config.bad_blocks.push_back(static_cast<std::uint16_t>(in.Le(2)));
    std::unique_ptr<sim::Player> player = sim::Player::InMemory(config);
    if (!player) return 0;
    Run(*player, in);
    return 0;
}
