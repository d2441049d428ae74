/*
 * Turns fuzz bytes into a description of a simulated player, builds that player in memory, and
 * writes a live player back out as such bytes. Decoding accepts input of any length, since reads
 * past the end give zeros, and leaves it to the build step to drop blocks the chips do not have.
 * Encoding and decoding must agree on the selector table, the field order and the fill rules, so a
 * change to one side needs the same change on the other. The round trip is not exact: some device
 * codes, long bad-block lists and the tail of block 0 are reduced.
 */
#include "fuzz/player_input.h"

#include <algorithm>
#include <array>

#include "check/media_scan.h"

namespace velk::fuzz {

namespace {

// Mostly the 4 MB chip: the checker reads every free block, so the media's size is
// what an execution costs. One in eight is the 16 MB chip, the smallest of 16 KB blocks.
constexpr std::array<std::uint8_t, 8> kSmallChips{0xE3, 0xE6, 0x73, 0xE3, 0xE3, 0xE3, 0xE3, 0xE3};
constexpr int kSlotBytes = kFdtEntryBytes;
// What the library reads of block 0 ends before the register scripts, which only the
// player's firmware uses: seeds leave them out to stay small.
constexpr std::size_t kSystemFieldsBytes = sysblk::kScript1;

// The decoder passes on any fill byte; values other than these three act as kErased.
enum Fill : std::uint8_t { kErased = 0, kZeros = 1, kRepeatSlot = 2 };

// Small chips keep every execution fast; codes the firmware does not know (they get
// its default geometry) reach the library's handling of unknown chips.
std::uint8_t DeviceOf(std::uint8_t selector) {
    // 0xF3 gives device 0x03; below 0xF0 the selector wraps, so 0xEA (234) picks entry 2, 0x73.
    if (selector >= 0xF0) return static_cast<std::uint8_t>(selector & 0x0F);
    return kSmallChips[selector % kSmallChips.size()];
}

// Gives the first matching index, so 0xE3 is always 0. A code outside the table keeps only its low
// four bits: 0x75 becomes 0xF5, which decodes as 0x05.
std::uint8_t SelectorOf(std::uint8_t device) {
    for (std::size_t i = 0; i < kSmallChips.size(); ++i) {
        if (kSmallChips[i] == device) return static_cast<std::uint8_t>(i);
    }
    return static_cast<std::uint8_t>(0xF0 | (device & 0x0F));
}

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return at_ >= data_.size(); }
    std::uint8_t Byte() { return at_ < data_.size() ? data_[at_++] : 0; }
    std::uint16_t Le16() {
        // Read in a statement of its own because the operands of | have no fixed order; bytes 34
        // 12 must give 0x1234.
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }
    std::span<const std::uint8_t> Take(std::size_t n) {
        // A request for more than is left is cut short, so callers must use the size of the
        // result, not n.
        n = std::min(n, data_.size() - std::min(at_, data_.size()));
        const auto out = data_.subspan(at_, n);
        at_ += n;
        return out;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// Expects given to be at most the block's size; the first given bytes stay untouched.
void FillRest(std::vector<std::uint8_t>& block, std::size_t given, std::uint8_t fill) {
    // With less than one whole slot given there is nothing to repeat, and the rest becomes 0xFF.
    if (fill == kRepeatSlot && given >= kSlotBytes) {
        // Must run upwards: each byte copies one written a slot earlier, which spreads the last
        // given slot to the end of the block.
        for (std::size_t i = given; i < block.size(); ++i) block[i] = block[i - kSlotBytes];
        return;
    }
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(given), block.end(),
              fill == kZeros ? std::uint8_t{0} : std::uint8_t{0xFF});
}

// The shortest prefix of block that a fill rule completes, and that rule.
std::pair<std::size_t, std::uint8_t> Shortest(const std::vector<std::uint8_t>& block) {
    auto trailing = [&](std::uint8_t value) {
        std::size_t n = block.size();
        while (n > 0 && block[n - 1] == value) --n;
        return n;
    };
    // The later rules win only when strictly shorter, so a fully erased block always yields length
    // 0 with kErased, the pair EncodePlayer skips.
    std::pair<std::size_t, std::uint8_t> best{trailing(0xFF), kErased};
    if (const std::size_t n = trailing(0); n < best.first) best = {n, kZeros};
    // Slot-periodic tails: the blank slots of a directory table.
    std::size_t n = block.size();
    // Drops the last slot while it equals the one before. In an 8192-byte block whose slots 10 to
    // 63 are alike, n falls to 1408, keeping slot 10 as the pattern. At least one slot always
    // remains, as FillRest needs.
    while (n >= 2 * kSlotBytes &&
           std::equal(block.begin() + static_cast<std::ptrdiff_t>(n - kSlotBytes),
                      block.begin() + static_cast<std::ptrdiff_t>(n),
                      block.begin() + static_cast<std::ptrdiff_t>(n - 2 * kSlotBytes))) {
        n -= kSlotBytes;
    }
    if (n < best.first) best = {n, kRepeatSlot};
    return best;
}

}  // namespace

PlayerInput DecodePlayer(std::span<const std::uint8_t> data) {
    Reader in(data);
    PlayerInput out;
    const int chips = (in.Byte() & 3) + 1;
    out.config.chips.clear();
    for (int c = 0; c < chips; ++c) {
        const std::uint8_t maker = in.Byte();
        out.config.chips.push_back({maker, DeviceOf(in.Byte())});
    }
    const int bad = in.Byte() & 7;
    for (int i = 0; i < bad; ++i) out.config.bad_blocks.push_back(in.Le16());

    std::vector<sim::ChipGeometry> geometry;
    for (const auto& id : out.config.chips) geometry.push_back(sim::GeometryOf(id.device));
    // Each pass consumes at least one byte, so the loop ends; a record cut off in its header is
    // completed with zeros.
    while (!in.empty()) {
        BlockRecord record;
        record.address = in.Le16();
        const std::size_t length = in.Le16();
        const std::uint8_t fill = in.Byte();
        const int chip = sim::AddressChip(record.address);
        // A chip number past the configured count has no geometry entry to index, so its record
        // gets a single page.
        const std::size_t block_bytes =
            chip < chips
                ? static_cast<std::size_t>(geometry[static_cast<std::size_t>(chip)].block_bytes())
                : sim::kPageBytes;
        // Bytes beyond the block size are not skipped but parsed as further records: a length of
        // 20000 on an 8192-byte block takes 8192.
        const auto given = in.Take(std::min(length, block_bytes));
        record.bytes.assign(block_bytes, 0xFF);
        std::copy(given.begin(), given.end(), record.bytes.begin());
        FillRest(record.bytes, given.size(), fill);
        out.blocks.push_back(std::move(record));
    }
    return out;
}

std::shared_ptr<sim::Player> BuildPlayer(const PlayerInput& input) {
    std::shared_ptr<sim::Player> player = sim::Player::InMemory(input.config);
    if (!player) return nullptr;
    sim::Nand& nand = player->nand();
    for (const BlockRecord& record : input.blocks) {
        const int chip = sim::AddressChip(record.address);
        const int block = sim::AddressBlock(record.address);
        // The chip is tested first because its geometry is asked for next; the address field can
        // also name blocks beyond the chip's last.
        if (!nand.HasChip(chip) || block >= nand.geometry(chip).blocks) continue;
        const int pages = nand.geometry(chip).pages_per_block;
        // Relies on record.bytes holding a whole block of this chip, as DecodePlayer sizes it.
        for (int p = 0; p < pages; ++p) {
            const auto page =
                std::span<const std::uint8_t>(record.bytes)
                    .subspan(static_cast<std::size_t>(p) * sim::kPageBytes, sim::kPageBytes);
            // Erased pages stay unprogrammed, as on a real chip.
            if (check::IsErased(page)) continue;
            // Pages are numbered through the whole chip: block 3, page 2 at 16 pages per block is
            // page 50. Two records for one block program it twice with no erase between.
            nand.ProgramPage(chip, block * pages + p, page.first<sim::kPageBytes>());
        }
    }
    return player;
}

std::vector<std::uint8_t> EncodePlayer(const sim::Player& player) {
    const sim::Nand& nand = player.nand();
    std::vector<std::uint8_t> out;
    auto le16 = [&](std::size_t v) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    };
    out.push_back(static_cast<std::uint8_t>(nand.chip_count() - 1));
    for (int c = 0; c < nand.chip_count(); ++c) {
        out.push_back(nand.id(c).maker);
        out.push_back(SelectorOf(nand.id(c).device));
    }
    const auto& bad = nand.bad_blocks();
    // The decoder reads the count from three bits, so only the first seven bad blocks are kept.
    const std::size_t bad_count = std::min<std::size_t>(bad.size(), 7);
    out.push_back(static_cast<std::uint8_t>(bad_count));
    for (std::size_t i = 0; i < bad_count; ++i) le16(bad[i]);

    std::array<std::uint8_t, sim::kPageBytes> page{};
    for (int c = 0; c < nand.chip_count(); ++c) {
        const sim::ChipGeometry& g = nand.geometry(c);
        for (int b = 0; b < g.blocks; ++b) {
            if (nand.IsBad(c, b)) continue;
            // Block 1 of chip 0 on chips of 8 KB blocks holds only register scripts.
            if (c == 0 && b == 1 && g.pages_per_block == 16) continue;
            std::vector<std::uint8_t> block;
            for (int p = 0; p < g.pages_per_block; ++p) {
                nand.ReadPage(c, b * g.pages_per_block + p, page);
                block.insert(block.end(), page.begin(), page.end());
            }
            auto [length, fill] = Shortest(block);
            // Tested before the block 0 case, so an erased system block gets no record either.
            if (length == 0 && fill == kErased) continue;
            if (c == 0 && b == 0) {
                // Replaces the computed prefix: everything from the scripts on decodes as zeros,
                // whatever the player held there.
                length = std::min(block.size(), kSystemFieldsBytes);
                fill = kZeros;
            }
            le16(sim::MakeBlockAddress(c, b));
            le16(length);
            out.push_back(fill);
            out.insert(out.end(), block.begin(),
                       block.begin() + static_cast<std::ptrdiff_t>(length));
        }
    }
    return out;
}

}  // namespace velk::fuzz
