#include "fuzz/session.h"

#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "media/media_state.h"
#include "platform/platform.h"
#include "platform/sim_link.h"
#include "velk/velk.h"

namespace velk::fuzz {

namespace {

// The simulated player is built without the sanitizers (it is the environment, and its
// page copies would cost most of an execution). So that a library buffer smaller than
// the transfer it hands over is still caught, every buffer is checked here, on the
// library's side of the link, before the player reads or fills it.
void RequireAddressable(const void* data, std::size_t size, const char* what) {
    if (size == 0) return;
    if (const void* bad = __asan_region_is_poisoned(const_cast<void*>(data), size)) {
        std::fprintf(stderr, "fuzz: %s of %zu bytes at %p reaches unaddressable memory at %p\n",
                     what, size, data, bad);
        std::abort();
    }
}

class CheckedLink final : public platform::Link {
  public:
    explicit CheckedLink(std::unique_ptr<platform::Link> inner) : inner_(std::move(inner)) {}
    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        RequireAddressable(data.data(), data.size(), "bulk write");
        return inner_->BulkWrite(pipe, data, count);
    }
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        RequireAddressable(buffer.data(), buffer.size(), "bulk read buffer");
        return inner_->BulkRead(pipe, buffer, count);
    }
    void Sleep1ms() override { inner_->Sleep1ms(); }

  private:
    std::unique_ptr<platform::Link> inner_;
};

}  // namespace

AttachedPlayer::AttachedPlayer(std::shared_ptr<sim::Player> player) : player_(std::move(player)) {
    platform::AttachLink([player = player_] {
        return std::make_unique<CheckedLink>(platform::MakeSimulatorLink(player));
    });
    ResetMediaState();
    hOpenDevice();
}

AttachedPlayer::~AttachedPlayer() {
    hCloseDevice();
    platform::AttachLink({});
    ResetMediaState();
}

}  // namespace velk::fuzz
