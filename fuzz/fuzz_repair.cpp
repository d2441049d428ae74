// Fuzzes the repair: whatever the flash holds, after a repair a second check finds no
// damage that a repair could have mended, and a clean media stays clean.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "check/fsck.h"
#include "fuzz/player_input.h"
#include "fuzz/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    const fuzz::PlayerInput input = fuzz::DecodePlayer({data, size});
    std::shared_ptr<sim::Player> player = fuzz::BuildPlayer(input);
    if (!player) return 0;
    fuzz::AttachedPlayer attached(player);

    // VELK_FUZZ_VERBOSE=1 shows what the repair found, to triage a finding.
    static const bool verbose = std::getenv("VELK_FUZZ_VERBOSE") != nullptr;
    const check::Outcome first = check::CheckMedia(true, [](const check::Finding& f) {
        if (verbose)
            std::fprintf(stderr, "repair: %s at %s: %s\n", f.kind.c_str(), f.where.c_str(),
                         f.what.c_str());
    });
    bool left = false;
    const check::Outcome second = check::CheckMedia(false, [&](const check::Finding& f) {
        if (!f.repairable) return;
        std::fprintf(stderr, "after the repair still found: %s at %s: %s\n", f.kind.c_str(),
                     f.where.c_str(), f.what.c_str());
        left = true;
    });
    if (left) std::abort();
    if (first == check::Outcome::Clean && second != check::Outcome::Clean) {
        std::fprintf(stderr, "a clean media checks %d the second time\n", static_cast<int>(second));
        std::abort();
    }
    return 0;
}
