// velk info: the chips and the system block's figures.
#include <velk/velk.h>

#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "core/device.h"
#include "core/flash.h"
#include "core/text.h"

namespace velk::cli {

namespace {

struct InfoOptions {
    bool json = false;
};

// Everything both printers show, gathered once so that text and JSON agree. Gather fills it by
// position, so the order of the fields must match its return statement.
struct Figures {
    std::vector<Chip> chips;
    SystemBlockView system;
    bool formatted;
    std::uint32_t free_bytes;
    std::uint32_t total_bytes;
    int total_blocks;
};

// The chips are read first because the system block is read through them. Its signature then
// decides where the sizes come from.
Figures Gather() {
    std::vector<Chip> chips = ReadChips();
    SystemBlockView system = SystemBlockView::Read(chips);
    int total_blocks = 0;
    for (const Chip& c : chips) total_blocks += c.geometry->blocks;
    const bool formatted = system.signature_ok();
    // Without a valid signature the library is not asked for free space, and 0 stands in.
    const auto free_bytes = formatted ? static_cast<std::uint32_t>(check_Flash_fat_space()) : 0u;
    // Unformatted, the library names no chips; the identification still does.
    std::uint32_t total_bytes = static_cast<std::uint32_t>(Total_Flash_space());
    // The library's total is replaced by a sum over the identified chips: two chips of 1024 blocks
    // of 16384 bytes give 33554432.
    if (!formatted) {
        total_bytes = 0;
        for (const Chip& c : chips) {
            total_bytes +=
                static_cast<std::uint32_t>(c.geometry->blocks * c.geometry->block_bytes());
        }
    }
    // The moves come last, after the figures that depend on chips and system have been worked out.
    return Figures{std::move(chips), std::move(system), formatted,
                   free_bytes,       total_bytes,       total_blocks};
}

// Each block number is preceded by a space, so 1 and 1023 give " 0x0001 0x03FF", and callers print
// the text straight after a colon. An empty list gives an empty text.
std::string BlockListText(const std::vector<std::uint16_t>& list) {
    std::string text;
    // An exact fit: a space, "0x", four hex digits and the terminating zero make 8. A 16-bit
    // number needs no more than four digits, so nothing is cut off.
    std::array<char, 8> cell{};
    for (const std::uint16_t b : list) {
        std::snprintf(cell.data(), cell.size(), " 0x%04X", b);
        text += cell.data();
    }
    return text;
}

void JsonList(Json& j, std::string_view key, const std::vector<std::uint16_t>& list) {
    j.BeginArray(key);
    // Elements of a JSON array have no key, hence the empty first argument.
    for (const std::uint16_t b : list) j.Number({}, b);
    j.EndArray();
}

void PrintJson(const Figures& f, const Session& session) {
    Json j;
    j.BeginObject().String("device", session.device().Describe()).Bool("formatted", f.formatted);
    j.BeginArray("chips");
    for (const Chip& c : f.chips) {
        j.BeginObject()
            .String("maker", MakerName(c.maker_code))
            .Number("maker_code", c.maker_code)
            .Number("device_code", c.device_code)
            .Number("megabytes", c.geometry->megabytes)
            .Number("blocks", c.geometry->blocks)
            .Number("pages_per_block", c.geometry->pages_per_block)
            .Number("block_bytes", c.geometry->block_bytes())
            .EndObject();
    }
    j.EndArray().Unsigned("total_bytes", f.total_bytes);
    // These keys are left out for an unformatted player, not written as zero or empty, so a reader
    // of the JSON has to look at "formatted" first.
    if (f.formatted) {
        JsonList(j, "fdt_blocks", f.system.BlockList(sysblk::kFdtList));
        JsonList(j, "fat_blocks", f.system.BlockList(sysblk::kFatList));
        JsonList(j, "third_blocks", f.system.BlockList(sysblk::kThirdList));
        j.String("signature", f.system.signature_text())
            .Unsigned("free_counter", f.system.free_counter())
            .Unsigned("free_bytes", f.free_bytes)
            .Number("entry_capacity", EntryCapacity(f.chips))
            .Number("subdirectory_entries", f.chips[0].geometry->block_bytes() / 128 - 2);
        JsonList(j, "bad_blocks", f.system.BadBlocks());
    }
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
}

void PrintText(const Figures& f, const Session& session) {
    std::printf("%s: %zu chip%s, %s\n", session.device().Describe().c_str(), f.chips.size(),
                f.chips.size() == 1 ? "" : "s", HumanSize(f.total_bytes).c_str());
    for (std::size_t i = 0; i < f.chips.size(); ++i) {
        const Chip& c = f.chips[i];
        // The temporary std::string gives printf a zero-terminated maker name and lives until the
        // call has returned.
        std::printf("  chip %zu: %s %d MB, %d blocks of %d pages (%s)%s\n", i,
                    std::string(MakerName(c.maker_code)).c_str(), c.geometry->megabytes,
                    c.geometry->blocks, c.geometry->pages_per_block,
                    HumanSize(static_cast<std::uint64_t>(c.geometry->block_bytes())).c_str(),
                    c.known ? "" : " (unknown device code, read as 8 MB)");
    }
    // Everything below rests on the system block, which holds no usable figures without its
    // signature. The chips above are still listed.
    if (!f.formatted) {
        std::printf("not formatted (format it with: velk format)\n");
        return;
    }
    const auto fdt = f.system.BlockList(sysblk::kFdtList);
    const auto fat = f.system.BlockList(sysblk::kFatList);
    const auto third = f.system.BlockList(sysblk::kThirdList);
    std::printf("signature: \"%s\"\n", f.system.signature_text().c_str());
    std::printf("directory table blocks (%zu):%s\n", fdt.size(), BlockListText(fdt).c_str());
    std::printf("allocation table blocks (%zu):%s\n", fat.size(), BlockListText(fat).c_str());
    std::printf("reserved table blocks (%zu):%s (set aside by the format, kept blank)\n",
                third.size(), BlockListText(third).c_str());
    // This figure is the one check_Flash_fat_space gave in Gather; the tally printed after it is
    // read from the system block. The two are separate sources and may differ.
    std::printf("free space: %s (%u bytes) in free blocks, the figure to trust\n",
                HumanSize(f.free_bytes).c_str(), f.free_bytes);
    std::printf("free space by the player's own tally: %s (%u bytes), a rough figure\n",
                HumanSize(f.system.free_counter()).c_str(), f.system.free_counter());
    // A subdirectory is one block of 128-byte entries, less the two for '.' and '..': a block of
    // 16384 bytes gives 128 - 2 = 126. The block size is taken from the first chip, so the chip
    // list must not be empty here.
    std::printf("entry capacity: %d in the root, %d in a subdirectory (beside '.' and '..')\n",
                EntryCapacity(f.chips), f.chips[0].geometry->block_bytes() / 128 - 2);
    const auto bad = f.system.BadBlocks();
    std::printf("bad blocks (%zu):%s\n", bad.size(), BlockListText(bad).c_str());
}

// Only the chips are asked for, so that an unformatted player can be described too; that still
// counts as success. The session is opened before Gather reads from the player and stays open
// while the printers use it for the device's description.
int RunInfo(const InfoOptions& o, const Globals& globals) {
    Session session(globals, Need::Chips);
    const Figures figures = Gather();
    if (o.json) {
        PrintJson(figures, session);
    } else {
        PrintText(figures, session);
    }
    return kExitDone;
}

}  // namespace

// The flag is stored when the command line is parsed, after this function has returned; the
// handler's shared pointer keeps its target alive until then.
void AddInfoCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* info = AddCommand(app, "info",
                                "Show the player's chips and the figures of its file system. "
                                "The chips (maker, size, blocks, pages per block), the blocks "
                                "of its tables, its signature, its free space as the player "
                                "counts it and as its free blocks give it, how many entries it "
                                "holds, and its bad blocks");
    info->add_flag("--json", options->json, "Print JSON");
    registry.Add(info, [options, &globals] { return RunInfo(*options, globals); });
}

}  // namespace velk::cli
