#include "platform/meter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/link_model.h"
#include "sim/player.h"
#include "wire/pipes.h"
#include "wire/token.h"

namespace velk::platform {

namespace {

constexpr std::size_t kPipes = 4;
constexpr std::size_t kOpcodes = 5;
constexpr std::array<model::Speed, 2> kSpeeds{model::Speed::Full, model::Speed::High};

// The most erases of one block, kept from the last read: only an erase changes it (an
// erase met by a power cut counts on the chip without counting as work, and leaves the
// player unpowered).
struct MostErases {
    std::uint64_t erases = 0;
    bool powered = true;
    std::uint32_t most = 0;
    bool known = false;
};

// What the metered player had done when the meter began with it.
struct PlayerBaseline {
    std::weak_ptr<sim::Player> player;
    sim::NandWork work;
    std::vector<std::uint32_t> erase_counts;  // chip by chip, block by block
};

struct Meter {
    std::array<std::uint64_t, kPipes> transfers{};
    std::array<std::uint64_t, kPipes> bytes{};
    std::array<std::uint64_t, kOpcodes> tokens{};
    std::uint64_t other_tokens = 0;
    std::uint64_t pauses = 0;
    std::array<std::uint64_t, kSpeeds.size()> sync_slots{};  // by speed
    std::array<model::QueuedClock, kSpeeds.size()> queued{model::QueuedClock(kSpeeds[0]),
                                                          model::QueuedClock(kSpeeds[1])};
    PlayerBaseline baseline;
    MostErases most;
};

Meter& State() {
    static Meter meter;
    return meter;
}

std::vector<std::uint32_t> EraseCounts(const sim::Nand& nand) {
    std::vector<std::uint32_t> counts;
    for (int c = 0; c < nand.chip_count(); ++c) {
        for (int b = 0; b < nand.geometry(c).blocks; ++b) counts.push_back(nand.EraseCount(c, b));
    }
    return counts;
}

PlayerBaseline BaselineOf(const std::shared_ptr<sim::Player>& player) {
    return {player, player->work(), EraseCounts(player->nand())};
}

std::uint32_t MostErasesOfOneBlock(const sim::Nand& nand, const std::vector<std::uint32_t>& base) {
    std::uint32_t most = 0;
    std::size_t i = 0;
    for (int c = 0; c < nand.chip_count(); ++c) {
        for (int b = 0; b < nand.geometry(c).blocks && i < base.size(); ++b, ++i)
            most = std::max(most, nand.EraseCount(c, b) - base[i]);
    }
    return most;
}

// Scanning every block's count is most of the cost of a read, and the command line reads
// the meter after every file: scan again only when the player may have erased.
std::uint32_t MostErasesSinceBaseline(const sim::Player& player, const PlayerBaseline& baseline,
                                      MostErases& cache) {
    const std::uint64_t erases = player.work().erases;
    const bool powered = player.nand().powered();
    if (!cache.known || cache.erases != erases || cache.powered != powered) {
        cache = {erases, powered, MostErasesOfOneBlock(player.nand(), baseline.erase_counts), true};
    }
    return cache.most;
}

// A failed transfer still took its frame; what it reports having moved is not trusted.
void CountTransfer(int pipe, model::Queueing queueing, std::uint32_t count, bool ok) {
    if (!ok) count = 0;
    Meter& m = State();
    if (pipe >= 0 && static_cast<std::size_t>(pipe) < kPipes) {
        ++m.transfers[static_cast<std::size_t>(pipe)];
        m.bytes[static_cast<std::size_t>(pipe)] += count;
    }
    for (const model::Speed speed : kSpeeds) {
        const auto s = static_cast<std::size_t>(speed);
        m.sync_slots[s] += model::TransferSlots(speed, count);
        m.queued[s].Transfer(queueing, count);
    }
}

void CountToken(std::span<const std::uint8_t> data) {
    Meter& m = State();
    const bool token = data.size() == kTokenBytes && data[token::kConstant] == 1 &&
                       data[token::kOpcode] < kOpcodes;
    if (token) {
        ++m.tokens[data[token::kOpcode]];
    } else {
        ++m.other_tokens;
    }
}

// VELK_SIM_PACE=fs (or hs): the simulated player takes as long as the time model says a
// real one at full (high) speed would, transfer by transfer, so that progress, Ctrl-C and
// work that should hide behind the link (conversions) can be tried as on a real player.
std::optional<model::Speed> PaceFromEnvironment() {
    const char* pace = std::getenv("VELK_SIM_PACE");
    if (pace == nullptr) return std::nullopt;
    if (std::strcmp(pace, "fs") == 0) return model::Speed::Full;
    if (std::strcmp(pace, "hs") == 0) return model::Speed::High;
    return std::nullopt;
}

class Pacer {
  public:
    // After each transfer: waits out what it and the player's NAND work since the last
    // call would have taken on the queued link. Time the host spent in between is not
    // given back, as on a link whose transfers wait for their answers.
    void AfterTransfer(model::Queueing queueing, std::uint32_t bytes) {
        if (speed_) Wait(clock_.Transfer(queueing, bytes), 0);
    }
    void AfterPause() {
        if (speed_) Wait(clock_.Pause(), 1);
    }

  private:
    void Wait(std::uint64_t slots, std::uint64_t pauses) {
        const sim::NandWork now = NandWorkSoFar();
        const double seconds =
            model::SlotsSeconds(*speed_, slots) +
            model::NandSeconds(static_cast<double>(now.page_programs - last_.page_programs),
                               static_cast<double>(now.page_reads - last_.page_reads),
                               static_cast<double>(now.erases - last_.erases),
                               static_cast<double>(pauses));
        last_ = now;
        const auto clock_now = std::chrono::steady_clock::now();
        due_ = std::max(due_, clock_now) +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
        if (due_ - clock_now > std::chrono::milliseconds(1)) std::this_thread::sleep_until(due_);
    }

    static sim::NandWork NandWorkSoFar() {
        const std::shared_ptr<sim::Player> player = State().baseline.player.lock();
        return player ? player->work() : sim::NandWork{};
    }
    std::optional<model::Speed> speed_ = PaceFromEnvironment();
    model::QueuedClock clock_{speed_.value_or(model::Speed::Full)};
    sim::NandWork last_ = NandWorkSoFar();
    std::chrono::steady_clock::time_point due_{};
};

class Metered final : public Link {
  public:
    explicit Metered(std::unique_ptr<Link> inner) : inner_(std::move(inner)) {}
    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        const bool ok = inner_->BulkWrite(pipe, data, count);
        MeterWrite(pipe, data, count, ok);
        pacer_.AfterTransfer(model::QueueingOf(pipe, data), ok ? count : 0);
        return ok;
    }
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        const bool ok = inner_->BulkRead(pipe, buffer, count);
        MeterRead(pipe, count, ok);
        pacer_.AfterTransfer(model::Queueing::Data, ok ? count : 0);
        return ok;
    }
    void Sleep1ms() override {
        inner_->Sleep1ms();
        pacer_.AfterPause();
    }

  private:
    std::unique_ptr<Link> inner_;
    Pacer pacer_;
};

}  // namespace

void MeterWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t count, bool ok) {
    CountTransfer(pipe, model::QueueingOf(pipe, data), count, ok);
    if (ok && pipe == kPipeCommand) CountToken(data);
}

void MeterRead(int pipe, std::uint32_t count, bool ok) {
    CountTransfer(pipe, model::Queueing::Data, count, ok);
}

void MeterPause() {
    Meter& m = State();
    ++m.pauses;
    for (model::QueuedClock& clock : m.queued) clock.Pause();
}

std::unique_ptr<Link> MeteredLink(std::unique_ptr<Link> inner) {
    if (!inner) return inner;
    return std::make_unique<Metered>(std::move(inner));
}

void MeterPlayer(const std::shared_ptr<sim::Player>& player) {
    PlayerBaseline& baseline = State().baseline;
    // Every open makes a new link to the same player: its work goes on counting.
    if (!player || baseline.player.lock() == player) return;
    baseline = BaselineOf(player);
    State().most = {};
}

void ResetMeter(bool forget_player) {
    Meter& m = State();
    std::shared_ptr<sim::Player> player = forget_player ? nullptr : m.baseline.player.lock();
    m = Meter{};
    if (player) m.baseline = BaselineOf(player);
}

velk_meter ReadMeter() {
    Meter& m = State();
    velk_meter out{};
    std::copy(m.transfers.begin(), m.transfers.end(), out.transfers);
    std::copy(m.bytes.begin(), m.bytes.end(), out.bytes);
    std::copy(m.tokens.begin(), m.tokens.end(), out.tokens);
    out.other_tokens = m.other_tokens;
    out.pauses = m.pauses;
    for (const model::Speed speed : kSpeeds) {
        const auto s = static_cast<std::size_t>(speed);
        out.link_s[s] = model::SlotsSeconds(speed, m.queued[s].Settled());
        out.link_sync_s[s] = model::SlotsSeconds(speed, m.sync_slots[s]);
    }
    if (const std::shared_ptr<sim::Player> player = m.baseline.player.lock()) {
        const sim::NandWork& now = player->work();
        const sim::NandWork& base = m.baseline.work;
        out.nand_known = 1;
        out.page_programs = now.page_programs - base.page_programs;
        out.page_reads = now.page_reads - base.page_reads;
        out.erases = now.erases - base.erases;
        out.erase_max_block = MostErasesSinceBaseline(*player, m.baseline, m.most);
    }
    const double nand = model::NandSeconds(
        static_cast<double>(out.page_programs), static_cast<double>(out.page_reads),
        static_cast<double>(out.erases), static_cast<double>(out.pauses));
    for (std::size_t s = 0; s < kSpeeds.size(); ++s) {
        out.estimate_s[s] = out.link_s[s] + nand;
        out.estimate_sync_s[s] = out.link_sync_s[s] + nand;
    }
    return out;
}

double LeastTime(int speed, double link_bytes, double page_programs, double page_reads,
                 double erases) {
    if (speed != VELK_SPEED_FULL && speed != VELK_SPEED_HIGH) return -1;
    // Written so that a NaN is refused too.
    if (!(link_bytes >= 0 && page_programs >= 0 && page_reads >= 0 && erases >= 0)) return -1;
    const auto s = static_cast<model::Speed>(speed);
    return model::StreamSeconds(s, link_bytes) +
           model::NandSeconds(page_programs, page_reads, erases, 0);
}

}  // namespace velk::platform
