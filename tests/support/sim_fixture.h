// A fresh simulated player in memory behind the link, for one test case: attached,
// the media state reset and the device handle open; closed and detached again when
// the fixture goes. Traffic passes a recorder, off until a test turns it on.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sim/player.h"
#include "support/recording_link.h"

namespace velk::test {

struct SimOptions {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> chips{{0xEC, 0x73}};
    std::vector<std::uint16_t> bad_blocks;
};

class SimPlayerFixture {
  public:
    explicit SimPlayerFixture(const SimOptions& options = {});
    ~SimPlayerFixture();
    SimPlayerFixture(const SimPlayerFixture&) = delete;
    SimPlayerFixture& operator=(const SimPlayerFixture&) = delete;

    sim::Player& player() { return *player_; }
    std::shared_ptr<sim::Player> shared_player() { return player_; }

    // Starts recording the traffic from now on (clearing what was kept) and returns
    // the log; StopRecording keeps what was recorded.
    WireLog& Record();
    void StopRecording() { log_->Enable(false); }
    WireLog& log() { return *log_; }

    // Closes the device handle and opens it again (a replug after a power cut).
    void Reopen();

  private:
    std::shared_ptr<sim::Player> player_;
    std::shared_ptr<WireLog> log_;
};

}  // namespace velk::test
