// velk sim create / velk sim stats: make a simulated player, read its wear figures.
#include <velk/velk.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>

#include "commands/commands.h"
#include "core/device.h"
#include "core/flash.h"
#include "core/meter.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// The raw arguments of sim create. Chips, maker and bad blocks stay text until RunCreate parses
// them, so their errors come from there.
struct CreateOptions {
    std::string image;
    std::string chips;
    std::string maker = "samsung";
    std::vector<std::string> bad;
    int bad_random = 0;
    unsigned seed = 0;
    // Points at the parsed option itself, so that an explicit --seed 0 can be told from no seed at
    // all; the value alone cannot show this.
    CLI::Option* seed_given = nullptr;
    bool format = false;
};

// Reads a whole number from 0 to 65535 and throws UsageError for anything else. Base 0 lets the
// prefix choose the base: 0x10 is 16, 010 is octal 8 and 10 is ten. The argument named what only
// words the error.
int ParseNumber(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    // The negative start value is what rejects empty text: the conversion throws, used becomes 0
    // and equals the empty length, and only the range test is left to fail.
    long value = -1;
    try {
        value = std::stol(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // Comparing the characters used with the full length refuses trailing text: "12a" converts to
    // 12 but uses two of its three characters.
    if (used != text.size() || value < 0 || value > 0xFFFF) {
        throw UsageError("bad " + what + " '" + text + "'");
    }
    return static_cast<int>(value);
}

// "2x128" is two 128 MB chips; "64,128" and "2x64,1x128" mix sizes.
std::vector<const Geometry*> ParseChips(const std::string& list) {
    std::vector<const Geometry*> chips;
    std::size_t at = 0;
    // The bound is inclusive so that an empty item after a last comma is still parsed, and
    // rejected, rather than ignored. For "2x64,1x128" the items start at 0 and 5; after the
    // second, at is 11, past the length of 10, and the loop ends.
    while (at <= list.size()) {
        // With no further comma, find gives npos and the minimum turns it into the end of the
        // list.
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        at = comma + 1;
        const std::size_t x = item.find('x');
        // An item without an x is one chip of that size. A count of 0 is accepted and adds
        // nothing, so "0x128" alone is caught by the check for an empty set after the loop.
        const int count = x == std::string::npos ? 1 : ParseNumber(item.substr(0, x), "chip count");
        const int megabytes =
            ParseNumber(x == std::string::npos ? item : item.substr(x + 1), "chip size");
        const Geometry* g = GeometryOfMegabytes(megabytes);
        if (g == nullptr) {
            throw UsageError("no chip of " + std::to_string(megabytes) +
                             " MB (sizes: 4, 8, 16, 32, 64, 128)");
        }
        for (int i = 0; i < count; ++i) chips.push_back(g);
    }
    // The total is checked after all items, since several of them can add up to too many chips.
    if (chips.empty() || chips.size() > static_cast<std::size_t>(kMaxChips)) {
        throw UsageError("--chips names " + std::to_string(chips.size()) +
                         " chips; a player holds 1 to 4");
    }
    return chips;
}

std::uint8_t ParseMaker(const std::string& maker) {
    if (maker == "samsung") return kMakerSamsung;
    if (maker == "toshiba") return kMakerToshiba;
    throw UsageError("--maker is samsung or toshiba, not '" + maker + "'");
}

// Splits a block address into the chip number above bit 13 and the block number in the low 14
// bits, and tests both. 0x4003 is chip 1, block 3: it passes only if there is a second chip with
// more than three blocks.
bool OnChips(const std::vector<const Geometry*>& chips, int address) {
    const std::size_t chip = static_cast<std::size_t>(address) >> 14;
    return chip < chips.size() && (address & 0x3FFF) < chips[chip]->blocks;
}

// Random bad blocks, never the system block (blocks 0 and 1 of chip 0) that a
// player cannot do without.
void DrawBadBlocks(const std::vector<const Geometry*>& chips, int count, unsigned seed,
                   std::set<std::uint16_t>& bad) {
    // The draw treats all chips as one run of blocks numbered from 0, so bigger chips get
    // proportionally more of the picks.
    int total = 0;
    for (const Geometry* g : chips) total += g->blocks;
    // The two blocks kept out of the draw are also taken off what may be asked for.
    if (count > total - 2) throw UsageError("--bad-random asks for more blocks than there are");
    std::mt19937 random(seed);
    // Both ends are inclusive. Starting at 2 is what keeps blocks 0 and 1 of the first chip out.
    std::uniform_int_distribution<int> pick(2, total - 1);
    // The target is a set size, not a number of draws: a pick that is already in the set adds
    // nothing and another is drawn. Blocks listed by hand therefore come on top of the random
    // count.
    const std::size_t wanted = bad.size() + static_cast<std::size_t>(count);
    while (bad.size() < wanted) {
        // Turns the running number back into chip and block by taking off the size of each chip
        // passed. With two chips of 1024 blocks, 1030 becomes chip 1, block 6, stored as 0x4006.
        int g = pick(random);
        std::size_t chip = 0;
        while (g >= chips[chip]->blocks) g -= chips[chip++]->blocks;
        bad.insert(static_cast<std::uint16_t>((chip << 14) | static_cast<std::size_t>(g)));
    }
}

// Merges the listed and the drawn blocks into one ordered set, so a block named twice counts once.
// The listed ones go in first, because the draw must see them to avoid picking them again.
std::set<std::uint16_t> BadBlocks(const CreateOptions& o, const std::vector<const Geometry*>& chips,
                                  const Globals& globals) {
    std::set<std::uint16_t> bad;
    for (const std::string& text : o.bad) {
        const int address = ParseNumber(text, "block address");
        if (!OnChips(chips, address)) {
            throw UsageError("bad block " + text + " is not on these chips (" +
                             DescribeBlock(static_cast<std::uint16_t>(address)) + ")");
        }
        bad.insert(static_cast<std::uint16_t>(address));
    }
    if (o.bad_random > 0) {
        // Without --seed a fresh one is taken from the system. The note below prints whichever was
        // used, so the same draw can be asked for again with the same chips and --bad list.
        const unsigned seed = o.seed_given->count() > 0 ? o.seed : std::random_device{}();
        DrawBadBlocks(chips, o.bad_random, seed, bad);
        PrintNote(globals, "bad blocks drawn with --seed " + std::to_string(seed));
    }
    // The player's bad-block table holds 256 entries.
    if (bad.size() > 256) throw UsageError("at most 256 bad blocks");
    return bad;
}

// Declared ahead because RunCreate calls it for --format.
void Format(const Globals& globals, const std::string& image);

// Everything that can be refused from the arguments is checked before the image is created, so a
// usage error leaves no file behind.
int RunCreate(const CreateOptions& o, const Globals& globals) {
    const std::vector<const Geometry*> chips = ParseChips(o.chips);
    const std::uint8_t maker = ParseMaker(o.maker);
    // Each chip adds its own share of directory entries, so a set can pass the chip count and
    // still be refused for its total.
    int capacity = 0;
    for (const Geometry* g : chips) capacity += g->directory_entries;
    if (capacity > kMaxEntries) {
        throw UsageError("these chips would hold " + std::to_string(capacity) +
                         " directory entries; a player holds at most 2048 (two 128 MB chips, "
                         "or four of 64 MB)");
    }
    const std::set<std::uint16_t> bad = BadBlocks(o, chips, globals);
    struct stat st {};
    // Any existing path stops the command, directories included, since only a successful stat is
    // looked for.
    if (stat(o.image.c_str(), &st) == 0) throw Failure("'" + o.image + "' exists; not replaced");

    // Two bytes for each chip, maker then device code, in chip order. Two chips give four bytes,
    // while the count handed to the library is still 2.
    std::vector<unsigned char> ids;
    for (const Geometry* g : chips) {
        ids.push_back(maker);
        ids.push_back(g->device_code);
    }
    // The library takes a plain array, so the set is copied to contiguous storage, in ascending
    // order; an empty list is passed as a null pointer with count 0.
    const std::vector<unsigned short> bad_list(bad.begin(), bad.end());
    if (velk_sim_create(o.image.c_str(), static_cast<int>(chips.size()), ids.data(),
                        bad_list.empty() ? nullptr : bad_list.data(),
                        static_cast<int>(bad_list.size())) != 1) {
        throw Failure("cannot create the player image '" + o.image + "'");
    }
    int megabytes = 0;
    for (const Geometry* g : chips) megabytes += g->megabytes;
    std::printf("created %s: %zu chip%s, %d MB (%s), %zu bad block%s\n", o.image.c_str(),
                chips.size(), chips.size() == 1 ? "" : "s", megabytes,
                std::string(MakerName(maker)).c_str(), bad.size(), bad.size() == 1 ? "" : "s");
    // Runs once the image exists and has been reported. If the format fails, the error is thrown
    // and the new image stays on disk.
    if (o.format) Format(globals, o.image);
    return kExitDone;
}

// Formats the image just made by opening a session on it. The globals are copied and only the
// image is changed, so the device chosen on the command line plays no part.
void Format(const Globals& globals, const std::string& image) {
    Globals on_image = globals;
    on_image.image = image;
    // Asks only for the chips: a new image has no format yet, which the Need::Formatted of the
    // other commands would call for.
    Session session(on_image, Need::Chips);
    if (Low_Level_Format_Flash() != 1) throw Failure("the format of '" + image + "' failed");
    meter::Formatted();
    std::printf("formatted: %s free of %s\n",
                HumanSize(static_cast<std::uint32_t>(check_Flash_fat_space())).c_str(),
                HumanSize(static_cast<std::uint32_t>(Total_Flash_space())).c_str());
}

struct StatsOptions {
    std::string image;
    bool json = false;
};

// Writes one JSON object on one line. The caller has already bounded shown_bad to the address
// array, whereas bad_count is written as the image reports it, so the list can be shorter than the
// count.
void PrintStatsJson(const velk_sim_stats& s, int shown_bad) {
    Json j;
    j.BeginObject().BeginArray("chips");
    // Bounded by the size of the chip array as well as by the reported count, so a larger count
    // cannot run past the array.
    for (int i = 0; i < s.chip_count && i < kMaxChips; ++i) {
        const velk_sim_chip_stats& c = s.chips[i];
        j.BeginObject()
            .Number("maker_code", c.maker_code)
            .Number("device_code", c.device_code)
            .String("maker", MakerName(c.maker_code))
            .Number("blocks", c.blocks)
            .Unsigned("erase_min", c.erase_min)
            .Unsigned("erase_median", c.erase_median)
            .Unsigned("erase_max", c.erase_max)
            .Unsigned("erase_total", c.erase_total)
            .EndObject();
    }
    j.EndArray().Unsigned("program_twice", s.program_twice).Number("bad_count", s.bad_count);
    j.BeginArray("bad_blocks");
    for (int i = 0; i < shown_bad; ++i) j.Number({}, s.bad_blocks[i]);
    j.EndArray().EndObject();
    std::printf("%s\n", j.Text().c_str());
}

void PrintStatsText(const velk_sim_stats& s, int shown_bad) {
    for (int i = 0; i < s.chip_count && i < kMaxChips; ++i) {
        const velk_sim_chip_stats& c = s.chips[i];
        // An unknown device code gives no geometry; the line is still printed, with 0 MB, and the
        // raw codes beside it show what was found.
        const Geometry* g = GeometryOf(c.device_code);
        std::printf("chip %d: %s %d MB (maker 0x%02X, device 0x%02X), %d blocks\n", i,
                    std::string(MakerName(c.maker_code)).c_str(), g ? g->megabytes : 0,
                    c.maker_code, c.device_code, c.blocks);
        std::printf("  erases per block: min %u, median %u, max %u; %llu in all\n", c.erase_min,
                    c.erase_median, c.erase_max, c.erase_total);
    }
    std::printf("pages programmed twice without an erase: %llu\n", s.program_twice);
    std::printf("bad blocks: %d", s.bad_count);
    // Addresses are printed in the form that --bad of sim create accepts, chip number in the top
    // two bits.
    for (int i = 0; i < shown_bad; ++i) std::printf(" 0x%04X", s.bad_blocks[i]);
    std::printf("\n");
}

// Reads the figures straight from the image file, without opening a session on the player.
int RunStats(const StatsOptions& o, const Globals& globals) {
    Globals chosen = globals;
    // The positional image wins over the global one; without it, the usual choice of device
    // applies.
    if (!o.image.empty()) chosen.image = o.image;
    const DeviceChoice device = ChooseDevice(chosen);
    RequireImageFile(device);
    velk_sim_stats stats{};
    if (velk_sim_stats_read(device.image.c_str(), &stats) != 1) {
        throw Failure("cannot read the figures of '" + device.image +
                      "': not a player image, or in use by another process");
    }
    // Bounds the loop over the address array: a reported 300 lists 256 addresses, a negative count
    // lists none.
    const int shown_bad = std::clamp(stats.bad_count, 0, 256);
    if (o.json) {
        PrintStatsJson(stats, shown_bad);
    } else {
        PrintStatsText(stats, shown_bad);
    }
    return kExitDone;
}

}  // namespace

// Both option structs are held by shared pointers captured in the callbacks, since parsing and
// running happen after this function returns.
void AddSimCommands(CLI::App& app, Registry& registry, const Globals& globals) {
    CLI::App* sim = AddCommand(app, "sim", "Make and inspect simulated players");
    // The group does nothing by itself, so exactly one of its subcommands must be given.
    sim->require_subcommand(1);

    auto create_options = std::make_shared<CreateOptions>();
    CLI::App* create = AddCommand(*sim, "create",
                                  "Make a new, blank simulated player image. An empty image "
                                  "takes almost no disk");
    create->add_option("IMAGE", create_options->image, "The image file to make")->required();
    create
        ->add_option("--chips", create_options->chips,
                     "Chips: COUNTxMB (2x128), or sizes separated by commas (64,128); "
                     "MB is 4, 8, 16, 32, 64 or 128")
        ->required()
        ->type_name("CHIPS");
    create->add_option("--maker", create_options->maker, "samsung (default) or toshiba")
        ->type_name("MAKER");
    create
        ->add_option("--bad", create_options->bad,
                     "Bad blocks, as block addresses (chip in bits 15-14): 0x0005,0x4003")
        ->delimiter(',')
        ->type_name("BLOCKS");
    auto* random =
        create
            ->add_option("--bad-random", create_options->bad_random, "Draw N bad blocks at random")
            ->type_name("N");
    // The option is kept for the later test whether a seed was given. Tying it to --bad-random
    // makes a seed without a draw a parse error.
    create_options->seed_given =
        create->add_option("--seed", create_options->seed, "Seed of --bad-random")
            ->needs(random)
            ->type_name("S");
    create->add_flag("--format", create_options->format, "Format the new player too");
    // Registered without the Journaled wrapper that rm, rmdir, sort and sync use: this command
    // makes a new image.
    registry.Add(create,
                 [create_options, &globals] { return RunCreate(*create_options, globals); });

    auto stats_options = std::make_shared<StatsOptions>();
    CLI::App* stats = AddCommand(
        *sim, "stats",
        "Show the wear and health of a simulated player. Erase counts per chip (min, median, "
        "max), pages programmed twice without an erase, and the bad blocks");
    stats->add_option("IMAGE", stats_options->image, "The image (default: as --image)");
    stats->add_flag("--json", stats_options->json, "Print JSON");
    registry.Add(stats, [stats_options, &globals] { return RunStats(*stats_options, globals); });
}

}  // namespace velk::cli
