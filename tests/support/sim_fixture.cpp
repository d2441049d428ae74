/*
 * Puts a simulated player in memory behind the link, with a recorder in between, and opens the
 * global device handle that the code under test goes through. The constructor attaches before it
 * opens, and the destructor closes before it detaches. The recorder starts switched off, so
 * setting up a test leaves no events in the log.
 */
#include "support/sim_fixture.h"

#include <stdexcept>
#include <string>

#include "media/media_state.h"
#include "platform/platform.h"
#include "platform/sim_link.h"

namespace velk::test {

namespace {

std::shared_ptr<sim::Player> MakePlayer(const SimOptions& options) {
    sim::PlayerConfig config;
    // Drops whatever chips the config starts with, so that only those in options remain.
    config.chips.clear();
    for (const auto& [maker, device] : options.chips) config.chips.push_back({maker, device});
    config.bad_blocks = options.bad_blocks;
    std::string error;
    std::shared_ptr<sim::Player> player = sim::Player::InMemory(config, &error);
    if (!player) throw std::invalid_argument("simulated player: " + error);
    return player;
}

}  // namespace

SimPlayerFixture::SimPlayerFixture(const SimOptions& options)
    : player_(MakePlayer(options)), log_(std::make_shared<WireLog>()) {
    log_->Enable(false);
    // The factory holds its own share of the player, so a link made by Reopen meets the same flash
    // contents.
    std::shared_ptr<sim::Player> player = player_;
    platform::AttachLink(Recording([player] { return platform::MakeSimulatorLink(player); }, log_));
    ResetMediaState();
    Media().device_handle = platform::OpenLink(platform::kLinkName);
}

SimPlayerFixture::~SimPlayerFixture() {
    platform::CloseLink(Media().device_handle);
    Media().device_handle = platform::kInvalidHandle;
    platform::AttachLink({});
}

WireLog& SimPlayerFixture::Record() {
    log_->Clear();
    log_->Enable(true);
    return *log_;
}

void SimPlayerFixture::Reopen() {
    platform::CloseLink(Media().device_handle);
    Media().device_handle = platform::OpenLink(platform::kLinkName);
}

}  // namespace velk::test
