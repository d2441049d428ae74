/*
 * Prices what a command did: it prints one line of JSON on stderr with the transfers the library
 * counted, and beside them the least time the command's result could have taken. The command
 * reports its changes as it makes them, and they gather in a single static Ledger without locking.
 * Report switches the recording on and prints when it is destroyed, so it has to exist before the
 * first session opens and outlive the last; without it every recorder returns at once. The meter's
 * own queries to the player are measured and taken out of the figures.
 */
#include "core/meter.h"

#include <velk/velk.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core/flash.h"
#include "core/text.h"

namespace velk::cli::meter {

namespace {

constexpr std::uint64_t kSystemBlockBytes = 16384;
// The order is that of the library's token counters: Line pairs name and counter by index and uses
// the names as JSON keys.
constexpr std::array<const char*, 5> kOpcodeNames{"write_setup", "read", "read_id", "erase",
                                                  "bad_block_query"};
// Indexes into the meter's transfers and bytes arrays.
constexpr int kPipeDataIn = 0;
constexpr int kPipeDataOut = 1;
constexpr int kPipeCommand = 3;

// The sizes of the player's tables, in blocks of chip 0, as the library lays them out.
struct Shape {
    // All zero until the chips have been read; ResultWork then counts the tables as no work.
    std::uint64_t block_bytes = 0;
    std::uint64_t root_blocks = 0;
    std::uint64_t fat_blocks = 0;
    std::uint64_t system_blocks = 0;
};

struct Ledger {
    bool on = false;
    std::uint64_t payload_bytes = 0;
    std::uint64_t payload_programs = 0;
    std::uint64_t payload_reads = 0;
    // A set, so that a hundred files stored in one directory count its table once, as the least
    // work would write it.
    std::set<int> directories;  // the start blocks of the changed tables; 0 the root
    // Directories made whose start block could not be learned: counted, as there is no key to put
    // in the set.
    int anonymous_directories = 0;
    bool allocation = false;
    std::uint64_t freed_blocks = 0;
    std::optional<Shape> shape;
    // The session open now: its free-block count at the opening, and what it took since.
    std::optional<std::int64_t> free_at_open;
    std::int64_t taken = 0;
    // The cost of the meter's own queries, subtracted in Line.
    velk_meter excluded{};
};

Ledger& State() {
    static Ledger ledger;
    return ledger;
}

bool On() {
    return State().on;
}

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) {
    // Rounds up: CeilDiv(9, 4) is 12 / 4 = 3. A divisor of 0 stands for a size not yet known and
    // gives 0 instead of a division by zero.
    return b == 0 ? 0 : (a + b - 1) / b;
}

velk_meter ReadMeter() {
    velk_meter m{};
    velk_meter_read(&m);
    return m;
}

// a + b (sign 1) or a - b (sign -1), field by field; the most erases of a block stays a's.
velk_meter Combine(const velk_meter& a, const velk_meter& b, int sign) {
    auto add = [sign](auto x, auto y) { return sign > 0 ? x + y : x - y; };
    // Starts as a copy, so the fields not combined below, such as nand_known, stay those of a.
    // When subtracting, a must be the later reading, or unsigned counters would wrap.
    velk_meter d = a;
    for (std::size_t p = 0; p < std::size(d.transfers); ++p) {
        d.transfers[p] = add(a.transfers[p], b.transfers[p]);
        d.bytes[p] = add(a.bytes[p], b.bytes[p]);
    }
    for (std::size_t op = 0; op < std::size(d.tokens); ++op)
        d.tokens[op] = add(a.tokens[op], b.tokens[op]);
    d.other_tokens = add(a.other_tokens, b.other_tokens);
    d.pauses = add(a.pauses, b.pauses);
    d.page_programs = add(a.page_programs, b.page_programs);
    d.page_reads = add(a.page_reads, b.page_reads);
    d.erases = add(a.erases, b.erases);
    for (std::size_t s = 0; s < std::size(d.link_s); ++s) {
        d.link_s[s] = add(a.link_s[s], b.link_s[s]);
        d.estimate_s[s] = add(a.estimate_s[s], b.estimate_s[s]);
        d.link_sync_s[s] = add(a.link_sync_s[s], b.link_sync_s[s]);
        d.estimate_sync_s[s] = add(a.estimate_sync_s[s], b.estimate_sync_s[s]);
    }
    return d;
}

// Runs a query of the meter's own, keeping its cost out of the figures.
void Unmetered(const std::function<void()>& query) {
    const velk_meter before = ReadMeter();
    try {
        query();
    } catch (...) {
        // What the meter cannot learn stays unknown; the command goes on.
    }
    // Runs after a failed query too, since the transfers it made before failing were counted all
    // the same.
    State().excluded = Combine(State().excluded, Combine(ReadMeter(), before, -1), 1);
}

std::optional<std::int64_t> FreeBlocks() {
    velk_volume volume{};
    // No value means unknown, which SessionClosing must tell apart from a full player with 0 free
    // blocks.
    if (velk_volume_info(&volume) != 1) return std::nullopt;
    return volume.free_blocks;
}

Shape ShapeOf(const std::vector<Chip>& chips) {
    Shape shape;
    if (chips.empty()) return shape;
    // Pages of all chips are summed, then expressed in blocks of chip 0. With two chips of 2 table
    // blocks and 32 pages per block, fdt_pages is 128 and the root takes 4 blocks; half_pages is
    // 64 and the allocation table takes 2.
    const auto pages0 = static_cast<std::uint64_t>(chips.front().geometry->pages_per_block);
    std::uint64_t fdt_pages = 0;
    std::uint64_t half_pages = 0;
    for (const Chip& chip : chips) {
        const auto pages =
            static_cast<std::uint64_t>(chip.geometry->fdt_blocks * chip.geometry->pages_per_block);
        fdt_pages += pages;
        half_pages += pages / 2;
    }
    shape.block_bytes = pages0 * kPageBytes;
    shape.root_blocks = CeilDiv(fdt_pages, pages0);
    shape.fat_blocks = CeilDiv(half_pages, pages0);
    shape.system_blocks = CeilDiv(kSystemBlockBytes, shape.block_bytes);
    return shape;
}

void ChangedHere() {
    // Takes the directory the command stands in now, so it must run before the command moves to
    // another.
    State().directories.insert(velk_current_directory());
}

struct Work {
    double link_bytes = 0;
    double page_programs = 0;
    double page_reads = 0;
    double erases = 0;
};

Work ResultWork(const Ledger& l) {
    std::uint64_t table_blocks = static_cast<std::uint64_t>(l.anonymous_directories);
    const Shape shape = l.shape.value_or(Shape{});
    // Start block 0 is the root, whose table may span several blocks; another directory's table is
    // one block.
    for (const int dir : l.directories) table_blocks += dir == 0 ? shape.root_blocks : 1;
    if (l.allocation) table_blocks += shape.fat_blocks + shape.system_blocks;
    const std::uint64_t table_bytes = table_blocks * shape.block_bytes;
    const std::uint64_t table_pages = table_bytes / kPageBytes;
    Work w;
    // Each changed table is read once and written back once, so its bytes cross the link twice,
    // its pages are read and programmed, and its blocks erased. One subdirectory table with
    // 16384-byte blocks and 512-byte pages costs 32768 link bytes, 32 programs, 32 reads and 1
    // erase.
    w.link_bytes = static_cast<double>(l.payload_bytes + 2 * table_bytes);
    w.page_programs = static_cast<double>(l.payload_programs + table_pages);
    w.page_reads = static_cast<double>(l.payload_reads + table_pages);
    w.erases = static_cast<double>(l.freed_blocks + table_blocks);
    return w;
}

void EstimatesOf(Json& json, const velk_meter& m, const char* fs_key, const char* hs_key,
                 const double (&estimate)[2]) {
    if (m.nand_known != 0) {
        json.Fixed(fs_key, estimate[VELK_SPEED_FULL], 6);
        json.Fixed(hs_key, estimate[VELK_SPEED_HIGH], 6);
    } else {
        // The NAND's part of the time is not known behind a real player's link.
        json.Null(fs_key).Null(hs_key);
    }
}

std::string Line() {
    const Ledger& l = State();
    const velk_meter m = Combine(ReadMeter(), l.excluded, -1);
    std::uint64_t transfers = 0;
    for (const unsigned long long t : m.transfers) transfers += t;
    const Work work = ResultWork(l);
    const bool nand = m.nand_known != 0;
    // Prints null where the NAND's work is not known, so that a reader does not take it for a
    // count of zero.
    auto nand_count = [&](Json& json, const char* key, std::uint64_t value) {
        if (nand) {
            json.Unsigned(key, value);
        } else {
            json.Null(key);
        }
    };
    Json json;
    json.BeginObject();
    json.Unsigned("transfers", transfers);
    json.Unsigned("bytes_out", m.bytes[kPipeDataOut] + m.bytes[kPipeCommand]);
    json.Unsigned("bytes_in", m.bytes[kPipeDataIn]);
    json.BeginObject("pipes");
    const std::array<std::pair<const char*, int>, 3> pipes{
        {{"data_in", kPipeDataIn}, {"data_out", kPipeDataOut}, {"command", kPipeCommand}}};
    for (const auto& [name, pipe] : pipes) {
        json.BeginObject(name)
            .Unsigned("transfers", m.transfers[pipe])
            .Unsigned("bytes", m.bytes[pipe])
            .EndObject();
    }
    json.EndObject();
    json.BeginObject("tokens");
    for (std::size_t op = 0; op < kOpcodeNames.size(); ++op)
        json.Unsigned(kOpcodeNames[op], m.tokens[op]);
    json.Unsigned("other", m.other_tokens);
    json.EndObject();
    json.Unsigned("pauses", m.pauses);
    nand_count(json, "page_programs", m.page_programs);
    nand_count(json, "page_reads", m.page_reads);
    nand_count(json, "erases", m.erases);
    nand_count(json, "erase_max_block", m.erase_max_block);
    json.Unsigned("payload_bytes", l.payload_bytes);
    json.Unsigned("freed_blocks", l.freed_blocks);
    // Counts tables, not blocks: a changed allocation adds two, the allocation table and the
    // system block, however many blocks they span.
    json.Unsigned("tables_changed", l.directories.size() +
                                        static_cast<std::size_t>(l.anonymous_directories) +
                                        (l.allocation ? 2u : 0u));
    json.Fixed("link_fs_s", m.link_s[VELK_SPEED_FULL], 6);
    json.Fixed("link_hs_s", m.link_s[VELK_SPEED_HIGH], 6);
    EstimatesOf(json, m, "estimate_fs_s", "estimate_hs_s", m.estimate_s);
    for (const auto& [key, speed] :
         {std::pair{"bound_fs_s", VELK_SPEED_FULL}, std::pair{"bound_hs_s", VELK_SPEED_HIGH}}) {
        json.Fixed(key,
                   velk_meter_least_time(speed, work.link_bytes, work.page_programs,
                                         work.page_reads, work.erases),
                   6);
    }
    // The same transfers on a synchronous link (after the fields older readers know).
    json.Fixed("link_sync_fs_s", m.link_sync_s[VELK_SPEED_FULL], 6);
    json.Fixed("link_sync_hs_s", m.link_sync_s[VELK_SPEED_HIGH], 6);
    EstimatesOf(json, m, "estimate_sync_fs_s", "estimate_sync_hs_s", m.estimate_sync_s);
    json.EndObject();
    return json.Text();
}

bool WantedByEnvironment() {
    const char* env = std::getenv("VELK_METER");
    // Only the exact value "1" switches the meter on; "0", "yes" or an empty value does not.
    return env != nullptr && std::strcmp(env, "1") == 0;
}

}  // namespace

Report::Report(const Globals& globals) {
    State().on = globals.meter || WantedByEnvironment();
}

Report::~Report() {
    if (!On()) return;
    try {
        const std::string line = Line() + "\n";
        // Puts the command's buffered output ahead of the meter's line when both streams go to the
        // same place. The destructor must let no exception out, hence the catch.
        std::fflush(stdout);
        std::fputs(line.c_str(), stderr);
    } catch (...) {
        // Out of memory at the very end: the command's own outcome stands.
    }
}

void Stored(std::uint64_t bytes) {
    if (!On()) return;
    Ledger& l = State();
    l.payload_bytes += bytes;
    // A page filled in part still costs a whole program.
    l.payload_programs += CeilDiv(bytes, kPageBytes);
    ChangedHere();
    l.allocation = true;
    // A file takes at least one block, an empty one too.
    const std::uint64_t block = l.shape ? l.shape->block_bytes : 0;
    // Offsets the drop in free blocks when the session closes: 40000 bytes in 16384-byte blocks
    // take 3. With the shape unknown, block is 0, CeilDiv gives 0 and max makes it 1.
    l.taken += static_cast<std::int64_t>(std::max<std::uint64_t>(1, CeilDiv(bytes, block)));
}

void ReadBack(std::uint64_t bytes) {
    if (!On()) return;
    State().payload_bytes += bytes;
    State().payload_reads += CeilDiv(bytes, kPageBytes);
}

void EntriesChanged(bool blocks) {
    if (!On()) return;
    ChangedHere();
    // When no blocks were taken or freed, only the directory's own table counts as changed.
    if (blocks) State().allocation = true;
}

void TableChanged(int directory) {
    // For a table other than that of the current directory, named by its start block.
    if (On()) State().directories.insert(directory);
}

void DirectoryMade(const std::string& name) {
    if (!On()) return;
    Ledger& l = State();
    // The parent's table gains the entry; the new directory's own table is counted below.
    ChangedHere();
    l.allocation = true;
    l.taken += 1;
    std::optional<int> block;
    Unmetered([&] {
        velk_entry made{};
        // The start block is the key a later change inside the new directory will use, so the set
        // counts its table once.
        if (velk_entry_info(name.c_str(), &made) == 1) block = made.start_block;
    });
    if (block) {
        l.directories.insert(*block);
    } else {
        ++l.anonymous_directories;
    }
}

void Formatted() {
    if (!On()) return;
    State().directories.insert(0);
    State().allocation = true;
}

void SessionOpened() {
    if (!On()) return;
    Ledger& l = State();
    Unmetered([&] {
        // Read at the first session and kept for later ones; a failed read leaves it empty and is
        // tried again at the next opening.
        if (!l.shape) l.shape = ShapeOf(ReadChips());
        l.free_at_open = FreeBlocks();
    });
    l.taken = 0;
}

void SessionClosing() noexcept {
    if (!On()) return;
    Ledger& l = State();
    std::optional<std::int64_t> free_at_close;
    Unmetered([&] { free_at_close = FreeBlocks(); });
    if (l.free_at_open && free_at_close) {
        // Blocks taken hide blocks freed, so they are added back: 100 free at the opening, 3 taken
        // and 105 free at the close mean 105 - 100 + 3 = 8 freed. If either count is unknown,
        // nothing is added.
        const std::int64_t freed = *free_at_close - *l.free_at_open + l.taken;
        if (freed > 0) l.freed_blocks += static_cast<std::uint64_t>(freed);
    }
    // Ends the session's figures, so that a second close without an opening adds nothing.
    l.free_at_open.reset();
    l.taken = 0;
}

}  // namespace velk::cli::meter
