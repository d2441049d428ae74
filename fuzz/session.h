// A player from the fuzz input behind the library's link, open, with a fresh media
// state; detached again at the end of the run.
#pragma once

#include <memory>

#include "sim/player.h"

namespace velk::fuzz {

class AttachedPlayer {
  public:
    explicit AttachedPlayer(std::shared_ptr<sim::Player> player);
    ~AttachedPlayer();
    AttachedPlayer(const AttachedPlayer&) = delete;
    AttachedPlayer& operator=(const AttachedPlayer&) = delete;

  private:
    std::shared_ptr<sim::Player> player_;
};

}  // namespace velk::fuzz
