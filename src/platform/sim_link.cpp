// The application's simulated players: attaching an image, making one, its figures.
#include "platform/sim_link.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/attach.h"
#include "platform/host_failure.h"
#include "platform/meter.h"
#include "platform/usb.h"

namespace velk::platform {

namespace {

// Forwards each call to the player. Sharing ownership keeps the player alive for an open link even
// when another one has been attached meanwhile.
class SimulatorLink final : public Link {
  public:
    explicit SimulatorLink(std::shared_ptr<sim::Player> player) : player_(std::move(player)) {}
    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        return player_->BulkWrite(pipe, data, count);
    }
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        return player_->BulkRead(pipe, buffer, count);
    }
    void Sleep1ms() override { player_->Sleep1ms(); }

  private:
    std::shared_ptr<sim::Player> player_;
};

// The image this process holds, while it holds it (an open link keeps it held even
// after something else was attached).
struct AttachedImage {
    std::string path;
    // Weak, so that this record alone does not keep the image held; it expires with the last link
    // or other owner.
    std::weak_ptr<sim::Player> player;
};

AttachedImage& Attached() {
    static AttachedImage attached;
    return attached;
}

// Works on the name alone and needs no existing file: "a/../b.img" and "b.img" give the same path.
// If no absolute path can be formed, the given one is normalised as it is.
std::filesystem::path Normal(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : absolute).lexically_normal();
}

bool SameFile(const std::string& a, const std::string& b) {
    // By name first: where the host opens files without sharing, the held image
    // cannot be opened again even to compare it.
    if (Normal(a) == Normal(b)) return true;
    std::error_code ec;
    // Finds one file under two names, such as through a link. An error, for example a missing
    // file, counts as different.
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Null when the player has expired or holds another file. Locking first keeps the player alive
// during the comparison and for the caller.
std::shared_ptr<sim::Player> HeldPlayer(const std::string& path) {
    std::shared_ptr<sim::Player> player = Attached().player.lock();
    return player && SameFile(Attached().path, path) ? player : nullptr;
}

void FillStats(const sim::PlayerStats& stats, velk_sim_stats& out) {
    // Cleared first, so entries beyond the chips and bad blocks copied below read as zero.
    out = velk_sim_stats{};
    out.chip_count = static_cast<int>(stats.chips.size());
    for (std::size_t c = 0; c < stats.chips.size() && c < 4; ++c) {
        const sim::ChipStats& chip = stats.chips[c];
        velk_sim_chip_stats& o = out.chips[c];
        o.maker_code = chip.id.maker;
        o.device_code = chip.id.device;
        o.blocks = chip.blocks;
        o.erase_min = chip.erase_min;
        o.erase_median = chip.erase_median;
        o.erase_max = chip.erase_max;
        o.erase_total = chip.erase_total;
    }
    out.program_twice = stats.program_twice;
    // The full total, even when the array below has room for fewer; a reader must bound its loop
    // by the array's size as well.
    out.bad_count = static_cast<int>(stats.bad_blocks.size());
    const std::size_t n = std::min<std::size_t>(stats.bad_blocks.size(), std::size(out.bad_blocks));
    std::copy_n(stats.bad_blocks.begin(), n, out.bad_blocks);
}

}  // namespace

std::unique_ptr<Link> MakeSimulatorLink(std::shared_ptr<sim::Player> player) {
    // Has to precede the move, which leaves player empty.
    MeterPlayer(player);
    return std::make_unique<SimulatorLink>(std::move(player));
}

void AttachPlayer(const std::shared_ptr<sim::Player>& player) {
    // The lambda's own shared_ptr keeps the player alive between opens, and each call makes a new
    // link to that same player.
    AttachLink([player] { return MakeSimulatorLink(player); });
}

int AttachSimulator(const char* image_path) {
    ClearHostFailure();
    if (image_path == nullptr || *image_path == '\0') {
        SetLastLinkError("no simulated player image named");
        return 0;
    }
    // Attaching the held image again reuses its player, so links already open and new ones share
    // one state and the file is not opened twice.
    if (std::shared_ptr<sim::Player> held = HeldPlayer(image_path)) {
        AttachPlayer(held);
        ClearLastLinkError();
        return 1;
    }
    // Let go of the player attached before, so its image is free for others.
    AttachLink({});
    std::string error;
    std::shared_ptr<sim::Player> player = sim::Player::OpenImage(image_path, error);
    // The earlier player has been detached by now, so a failed open does not bring it back.
    if (!player) {
        SetLastLinkError(error);
        return 0;
    }
    // This stores only a weak reference; the link maker installed next is what keeps the player
    // alive after the return.
    Attached() = {image_path, player};
    AttachPlayer(player);
    ClearLastLinkError();
    return 1;
}

// ids holds two bytes per chip, maker then device, so 2 * chip_count bytes are read. Rejected
// arguments return 0 without setting a link error.
int CreateSimulatorImage(const char* image_path, int chip_count, const unsigned char* ids,
                         const unsigned short* bad_blocks, int bad_count) {
    if (image_path == nullptr || *image_path == '\0' || chip_count < 1 || chip_count > 4 ||
        ids == nullptr || bad_count < 0 || (bad_count > 0 && bad_blocks == nullptr)) {
        return 0;
    }
    sim::PlayerConfig config;
    config.chips.clear();
    // Chip 1, for example, takes ids[2] and ids[3].
    for (int c = 0; c < chip_count; ++c) config.chips.push_back({ids[2 * c], ids[2 * c + 1]});
    // With a count of 0 the pointer may be null: adding 0 to it is valid and gives an empty range.
    config.bad_blocks.assign(bad_blocks, bad_blocks + bad_count);
    std::string error;
    if (!sim::Player::CreateImage(image_path, config, error)) {
        SetLastLinkError(error);
        return 0;
    }
    return 1;
}

const char* SimulatorHostError() {
    // Static so that the returned pointer outlives the call; the next call overwrites the text.
    static std::string text;
    const std::shared_ptr<sim::Player> player = Attached().player.lock();
    text = player ? player->nand().host_error() : std::string();
    return text.c_str();
}

int ReadSimulatorStats(const char* image_path, velk_sim_stats* out) {
    if (image_path == nullptr || out == nullptr) return 0;
    // A held image answers from its live player, since the host may refuse to open the file a
    // second time.
    if (const std::shared_ptr<sim::Player> held = HeldPlayer(image_path)) {
        FillStats(held->Stats(), *out);
        return 1;
    }
    // Filled aside first, so a failed read leaves *out untouched; the image is not attached by
    // this.
    sim::PlayerStats stats;
    std::string error;
    if (!sim::Player::ReadImageStats(image_path, stats, error)) {
        SetLastLinkError(error);
        return 0;
    }
    FillStats(stats, *out);
    return 1;
}

}  // namespace velk::platform
