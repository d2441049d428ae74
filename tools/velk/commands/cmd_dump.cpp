// velk dump: the player's raw structures, read page by page and decoded here, for
// people who debug a player. Nothing is written.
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

// Prints the system block, the allocation table, a directory's slots or one entry's chain, decoded
// from blocks read off the chips. AddDumpCommands registers four subcommands from a table, and
// their callbacks lead to RunSystem, RunFat, RunDir and RunChain. These open a Session first, then
// read the chips and decode through views such as SystemBlockView and FatEntryView. Both
// allocation table dumps share PrintFatEntry, so a slot looks the same in either.
struct DumpOptions {
    std::string path;
    bool hex = false;
};

// The text is at most six characters and a terminator, which fits the eight-byte buffer.
std::string Hex16(std::uint16_t value) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "0x%04X", value);
    return text.data();
}

// The four-byte cell holds exactly a space, two hex digits and the terminator. The result starts
// with a space, as 0x0A, 0xFF gives " 0A FF", so callers put none before it in their formats.
std::string Bytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    std::array<char, 4> cell{};
    for (const std::uint8_t b : bytes) {
        std::snprintf(cell.data(), cell.size(), " %02X", b);
        text += cell.data();
    }
    return text;
}

// The offset serves both as the place to read the list and as the label at the start of the line.
// A list without its terminator is still printed, with a note that the end mark is absent.
void PrintList(const SystemBlockView& s, std::size_t offset, const char* what) {
    const std::vector<std::uint16_t> list = s.BlockList(offset);
    std::printf("%4zu %s (%zu):", offset, what, list.size());
    for (const std::uint16_t b : list) std::printf(" %s", Hex16(b).c_str());
    std::printf("%s\n", s.BlockListEnded(offset) ? " FFFF" : " (no end mark)");
}

void PrintDescriptor(const SystemBlockView& s, int chip) {
    const Descriptor d = s.descriptor(chip);
    // Descriptors lie back to back from byte 0 of the system block, so the chip number times the
    // descriptor size is the printed offset.
    const std::size_t base = static_cast<std::size_t>(chip) * sysblk::kDescriptorBytes;
    std::printf("%4zu descriptor of chip %d: maker 0x%02X, device 0x%02X\n", base, chip,
                d.maker_code, d.device_code);
    std::printf("       maker text \"%s\", second text \"%s\"\n", EscapeName(d.maker_text).c_str(),
                EscapeName(d.second_text).c_str());
    std::printf("       MB \"%s\", blocks \"%s\", pages \"%s\", page bytes \"%s\", MB (BE16) %d\n",
                EscapeName(d.megabytes_text).c_str(), EscapeName(d.blocks_text).c_str(),
                EscapeName(d.pages_text).c_str(), EscapeName(d.page_bytes_text).c_str(),
                d.megabytes_be);
}

// Asks for Need::Chips where the other three dumps ask for Need::Formatted, because this one
// reports whether the signature is valid instead of depending on it.
int RunSystem(const DumpOptions& o, const Globals& globals) {
    Session session(globals, Need::Chips);
    const std::vector<Chip> chips = ReadChips();
    const SystemBlockView s = SystemBlockView::Read(chips);
    const auto bytes = s.bytes();
    std::printf("system block: chip 0 block 0, %zu bytes\n", bytes.size());
    for (int chip = 0; chip < s.chip_count(); ++chip) PrintDescriptor(s, chip);
    // The count is stored twice; printing both bytes lets a reader see when they differ.
    std::printf("%4d FDT block count: %u (byte 257: %u)\n", sysblk::kFdtBlockCount,
                bytes[sysblk::kFdtBlockCount], bytes[sysblk::kFdtBlockCountAgain]);
    PrintList(s, sysblk::kFdtList, "FDT block list");
    PrintList(s, sysblk::kFatList, "FAT block list");
    PrintList(s, sysblk::kThirdList, "third block list");
    std::printf("%4d signature: \"%s\" (%s)\n", sysblk::kSignature,
                EscapeName(s.signature_text()).c_str(), s.signature_ok() ? "valid" : "not valid");
    std::printf("%4d free-space counter: %u (word-swapped bytes%s)\n", sysblk::kFreeCounter,
                s.free_counter(), Bytes(bytes.subspan(sysblk::kFreeCounter, 4)).c_str());
    std::printf("%4d constant bytes:%s\n", sysblk::kConstantBytes,
                Bytes(bytes.subspan(sysblk::kConstantBytes, sizeof kConstantBytes)).c_str());
    std::printf("%4d chip count: %d\n", sysblk::kChipCount, s.chip_count_byte());
    const std::vector<std::uint16_t> bad = s.BadBlocks();
    std::printf("%4d bad-block table (%zu):", sysblk::kBadBlockTable, bad.size());
    for (const std::uint16_t b : bad) std::printf(" %s", Hex16(b).c_str());
    std::printf("\n");
    int total_blocks = 0;
    // The bitmap is counted and compared over the blocks of all chips together, so this sum bounds
    // both checks below.
    for (const Chip& c : s.Chips()) total_blocks += c.geometry->blocks;
    std::printf("%4d bitmap: %d of %d blocks in use; the copy at %d %s\n", sysblk::kBitmapPrimary,
                s.UsedBlocks(total_blocks), total_blocks, sysblk::kBitmapSecond,
                s.BitmapCopiesAgree(total_blocks) ? "agrees" : "DIFFERS");
    std::printf("%4d register scripts at %d, %d, %d\n", sysblk::kScript1, sysblk::kScript1,
                sysblk::kScript2, sysblk::kScript3);
    if (o.hex) std::printf("\n%s", HexDump(bytes).c_str());
    return kExitDone;
}

// Writes runs in chain order as start+count, so three blocks from 0x0040 become " 0x0040+3". The
// leading space separates the runs and follows the caller's colon.
std::string RunsText(const FatEntryView& e) {
    std::string text;
    for (const Run& run : e.runs) {
        text += " " + Hex16(run.start) + "+" + std::to_string(run.count);
    }
    return text + (e.ended ? "" : " (no end mark)");
}

void PrintFatEntry(std::size_t slot, const FatEntryView& e) {
    std::printf("slot %zu: kind 0x%02X (%s), %u sectors, %d blocks, runs:%s\n", slot, e.kind,
                std::string(FatKindName(e.kind)).c_str(), e.sectors, e.block_count(),
                RunsText(e).c_str());
}

int RunFat(const DumpOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    const std::vector<Chip> chips = ReadChips();
    const SystemBlockView s = SystemBlockView::Read(chips);
    const std::vector<std::uint8_t> table = ReadFatTable(s, chips);
    const std::size_t slots = table.size() / kFatEntryBytes;
    std::printf("allocation table: %zu blocks, %zu slots\n", s.BlockList(sysblk::kFatList).size(),
                slots);
    std::size_t used = 0;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        const auto bytes = std::span(table).subspan(slot * kFatEntryBytes, kFatEntryBytes);
        // An empty slot is skipped rather than taken as the end, so entries after a gap would
        // still be listed. RunChain stops at the first empty slot instead.
        if (bytes[0] == 0) continue;
        ++used;
        PrintFatEntry(slot, DecodeFatEntry(bytes));
        // The second argument is the slot's byte position in the joined table, not its position in
        // a block.
        if (o.hex) std::printf("%s", HexDump(bytes, slot * kFatEntryBytes).c_str());
    }
    std::printf("%zu slots in use\n", used);
    return kExitDone;
}

// The blocks that hold a directory's table.
std::vector<std::uint16_t> TableBlocks(const Located& found) {
    // A subdirectory's table is read from its start block alone, while the root's blocks come from
    // the list in the system block.
    if (!found.is_root) return {found.entry.start_block};
    const SystemBlockView s = SystemBlockView::Read(ReadChips());
    return s.BlockList(sysblk::kFdtList);
}

void PrintSlot(std::size_t index, const FdtSlotView& v) {
    // Tests the first byte separately from the decoded name. As in FAT directories, E5 marks a
    // freed slot, and 05 stands for a name that really begins with E5.
    const char* state = v.first_byte == 0xE5   ? " (free: E5)"
                        : v.first_byte == 0x05 ? " (05 stands for E5)"
                                               : "";
    std::printf(
        "slot %zu: \"%s\"%s attr 0x%02X, %s (date 0x%04X time 0x%04X), start %s, size "
        "%u\n",
        index, EscapeName(v.name).c_str(), state, v.attribute,
        PackedDateTime(v.date, v.time).c_str(), v.date, v.time, Hex16(v.start_block).c_str(),
        v.size);
}

int RunDir(const DumpOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    Navigator nav;
    const Located found = Locate(nav, PlayerPath::Parse(o.path));
    // This test applies to the root too, so Locate must give the root an entry that counts as a
    // directory.
    if (!found.entry.is_directory()) throw Failure(found.path.text() + " is not a directory");
    const std::vector<Chip> chips = ReadChips();
    std::vector<std::uint8_t> table;
    // Blocks are joined in list order, so slot numbers run on across block boundaries.
    for (const std::uint16_t block : TableBlocks(found)) {
        const std::vector<std::uint8_t> bytes = ReadRawBlock(chips, block);
        table.insert(table.end(), bytes.begin(), bytes.end());
        std::printf("%s: %s\n", found.path.text().c_str(), DescribeBlock(block).c_str());
    }
    std::size_t slots = table.size() / kFdtEntryBytes;
    if (found.is_root) {
        // The root's blocks can have room for more slots than the root may use, so the smallest of
        // the table size, the entry capacity and kMaxEntries wins.
        slots =
            std::min(slots, static_cast<std::size_t>(std::min(EntryCapacity(chips), kMaxEntries)));
    }
    // Declared outside the loop because its final value tells how the scan ended: below slots, it
    // is both the index of the end slot and the number listed.
    std::size_t slot = 0;
    for (; slot < slots; ++slot) {
        const auto bytes = std::span(table).subspan(slot * kFdtEntryBytes, kFdtEntryBytes);
        // A zero first byte ends the table. Freed slots start with E5, so they do not stop the
        // scan and are printed as well.
        if (bytes[0] == 0) break;
        PrintSlot(slot, DecodeFdtSlot(bytes));
        if (o.hex) std::printf("%s", HexDump(bytes, slot * kFdtEntryBytes).c_str());
    }
    if (slot < slots) {
        std::printf("slot %zu: end of table; %zu of %zu slots listed\n", slot, slot, slots);
    } else {
        std::printf("all %zu slots in use\n", slots);
    }
    return kExitDone;
}

// Finds the chain by matching the directory entry's start block against the first block of each
// slot's first run; the allocation slot is not looked up by name. The first match is printed and
// ends the command.
int RunChain(const DumpOptions& o, const Globals& globals) {
    Session session(globals, Need::Formatted);
    Navigator nav;
    const Located found = Locate(nav, PlayerPath::Parse(o.path));
    if (found.is_root) throw Failure("the root directory has no chain (see: velk dump dir /)");
    const std::vector<Chip> chips = ReadChips();
    const SystemBlockView s = SystemBlockView::Read(chips);
    const std::vector<std::uint8_t> table = ReadFatTable(s, chips);
    std::printf("%s: start %s, size %u\n", found.path.text().c_str(),
                Hex16(found.entry.start_block).c_str(), found.entry.size);
    for (std::size_t slot = 0; slot < table.size() / kFatEntryBytes; ++slot) {
        const auto bytes = std::span(table).subspan(slot * kFatEntryBytes, kFatEntryBytes);
        if (bytes[0] == 0) break;  // the slots in use are packed from slot 0
        const FatEntryView e = DecodeFatEntry(bytes);
        // The empty check must come first, since front() on an empty list of runs is undefined.
        if (e.runs.empty() || e.runs.front().start != found.entry.start_block) continue;
        PrintFatEntry(slot, e);
        for (std::size_t k = 0; k < e.runs.size(); ++k) {
            const Run& run = e.runs[k];
            std::printf("  run %zu: %s, %d block%s from %s\n", k, Hex16(run.start).c_str(),
                        run.count, run.count == 1 ? "" : "s", DescribeBlock(run.start).c_str());
        }
        // Sectors count in whole units of 512, so the two sizes need not be equal: 1000 bytes take
        // two sectors, shown as 1024 beside 1000. The product is formed in 64 bits because 32
        // would wrap from 8388608 sectors on.
        const std::uint64_t sector_bytes = static_cast<std::uint64_t>(e.sectors) * 512;
        std::printf("  sectors hold %llu bytes; the entry says %u\n",
                    static_cast<unsigned long long>(sector_bytes), found.entry.size);
        if (o.hex) std::printf("%s", HexDump(bytes, slot * kFatEntryBytes).c_str());
        return kExitDone;
    }
    // Reached when the scan ends without a match, meaning the directory entry names a start block
    // that no scanned slot begins with.
    throw Failure(found.path.text() + ": no allocation table slot starts at " +
                  Hex16(found.entry.start_block) + " (the tables disagree)");
}

}  // namespace

void AddDumpCommands(CLI::App& app, Registry& registry, const Globals& globals) {
    CLI::App* dump = AddCommand(app, "dump", "Decode the player's raw structures. Dumps only read");
    // Exactly one subcommand must be given; a bare "velk dump" is a usage error.
    dump->require_subcommand(1);
    // One row describes a subcommand. takes_path must be true for a function that reads o.path, as
    // RunDir and RunChain do, since otherwise it would parse an empty path.
    struct Part {
        const char* name;
        const char* description;
        bool takes_path;
        int (*run)(const DumpOptions&, const Globals&);
    };
    static constexpr std::array<Part, 4> kParts{{
        {"system", "The system block, field by field", false, &RunSystem},
        {"fat", "The allocation table's chains", false, &RunFat},
        {"dir", "A directory's raw slots", true, &RunDir},
        {"chain", "One entry's chain: its allocation slot and runs", true, &RunChain},
    }};
    for (const Part& part : kParts) {
        // A separate options object per subcommand keeps their paths and flags apart. The callback
        // shares ownership, so it outlives this loop, while globals is held by reference and must
        // still exist when the command runs.
        auto options = std::make_shared<DumpOptions>();
        CLI::App* command = AddCommand(*dump, part.name, part.description);
        if (part.takes_path) {
            command->add_option("PATH", options->path, "Player path")->required();
        }
        command->add_flag("--hex", options->hex, "Add the raw bytes");
        auto run = part.run;
        registry.Add(command, [options, run, &globals] { return run(*options, globals); });
    }
}

}  // namespace velk::cli
