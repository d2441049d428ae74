// velk df: how much of the player is used and free.
#include <velk/velk.h>

#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "core/device.h"
#include "core/flash.h"
#include "core/player.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// Gathers the player's total and free byte counts from the library and prints them as a table or
// as one JSON object, next to the free counter read from the system block. AddDfCommand creates
// the options the parser fills in, and the registered callback passes them to RunDf. The Session
// is opened before the first read of the player.
struct DfOptions {
    bool human = false;
    bool json = false;
};

int RunDf(const DfOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    const std::vector<Chip> chips = ReadChips();
    const SystemBlockView system = SystemBlockView::Read(chips);
    const auto total = static_cast<std::uint32_t>(Total_Flash_space());
    const auto free = static_cast<std::uint32_t>(check_Flash_fat_space());
    // Both figures are unsigned, so a free count above the total would wrap to nearly 4 GiB; used
    // becomes 0 instead.
    const std::uint32_t used = total > free ? total - free : 0;
    const std::size_t root_entries = ListCurrent().size();
    const int capacity = EntryCapacity(chips);
    if (o.json) {
        Json j;
        j.BeginObject()
            .Unsigned("total_bytes", total)
            .Unsigned("used_bytes", used)
            .Unsigned("free_bytes", free)
            .Unsigned("free_counter", system.free_counter())
            .Unsigned("root_entries", root_entries)
            .Number("root_capacity", capacity)
            .EndObject();
        std::printf("%s\n", j.Text().c_str());
        return kExitDone;
    }
    auto size = [&](std::uint64_t bytes) {
        return o.human ? HumanSize(bytes) : std::to_string(bytes);
    };
    // Rounds up, so a player with any use shows at least 1%: 1 byte used of 1000 gives (100 + 999)
    // / 1000 = 1. The 100ull widens the product to 64 bits, which 32 bits could not hold beyond
    // about 42.9 million used bytes.
    const unsigned percent =
        total == 0 ? 0 : static_cast<unsigned>((used * 100ull + total - 1) / total);
    std::printf("%12s %12s %12s %5s %12s %s\n", "Size", "Used", "Avail", "Use%", "Tally",
                "Root entries");
    std::printf("%12s %12s %12s %4u%% %12s %zu/%d\n", size(total).c_str(), size(used).c_str(),
                size(free).c_str(), percent, size(system.free_counter()).c_str(), root_entries,
                capacity);
    return kExitDone;
}

}  // namespace

void AddDfCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    // The parser writes into these options after this function has returned, so the callback's
    // copy of the pointer keeps them alive.
    auto options = std::make_shared<DfOptions>();
    CLI::App* df = AddCommand(app, "df",
                              "Show the player's size, used and free space. Avail is the "
                              "free blocks of the player's bitmap: the figure to trust, the "
                              "one that decides whether a file fits. Tally is the free space "
                              "the player keeps count of in its system block, a rough figure "
                              "(it counts the table blocks as free after a format, and "
                              "directories do not change it). Root entries are the entries in "
                              "the root and how many it can hold");
    df->add_flag("-h,--human-readable", options->human, "Sizes in KiB, MiB");
    df->add_flag("--json", options->json, "Print JSON (bytes)");
    registry.Add(df, [options, &globals] { return RunDf(*options, globals); });
}

}  // namespace velk::cli
