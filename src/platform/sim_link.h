// The simulated player behind the link name.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "sim/player.h"

namespace velk::platform {

// A link to player; the player lives as long as its last link or holder.
std::unique_ptr<Link> MakeSimulatorLink(std::shared_ptr<sim::Player> player);

// Puts player behind the link name: every open of the link reaches it.
void AttachPlayer(const std::shared_ptr<sim::Player>& player);

}  // namespace velk::platform
