// The simulated player as the function of an emulated USB device: what arrives on
// pipe N of the device goes to the player's pipe N.
#pragma once

#include <cstdint>
#include <span>

#include "platform/platform.h"
#include "sim/player.h"

namespace velk::test {

class PlayerFunction : public platform::Link {
  public:
    explicit PlayerFunction(sim::Player& player) : player_(player) {}

    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        return player_.BulkWrite(pipe, data, count);
    }
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        return player_.BulkRead(pipe, buffer, count);
    }
    // The host's pauses are real sleeps on a USB link; the device never sees them.
    void Sleep1ms() override {}

  private:
    sim::Player& player_;
};

}  // namespace velk::test
