#include "fuzz/session.h"

#include "media/media_state.h"
#include "platform/platform.h"
#include "platform/sim_link.h"
#include "velk/velk.h"

namespace velk::fuzz {

AttachedPlayer::AttachedPlayer(std::shared_ptr<sim::Player> player) : player_(std::move(player)) {
    platform::AttachPlayer(player_);
    ResetMediaState();
    hOpenDevice();
}

AttachedPlayer::~AttachedPlayer() {
    hCloseDevice();
    platform::AttachLink({});
    ResetMediaState();
}

}  // namespace velk::fuzz
