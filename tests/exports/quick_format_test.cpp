// velk_format_quick: over a sound file system it erases only the blocks that file system
// used and leaves the flash as the full format does; over any block 0 it cannot trust, in
// a batch, or finished after a cut, every free block ends erased. A later write over the
// result programs no page twice, and the result checks clean.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "check/fsck.h"
#include "fileops/host_temp.h"
#include "media/address.h"
#include "media/bitmap.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "support/sim_fixture.h"
#include "velk/velk.h"
#include "wire/byte_order.h"
#include "wire/system_block_layout.h"

namespace velk::test {
namespace {

using Image = std::vector<std::uint8_t>;
using Format = std::function<int()>;

const SimOptions kPlayers[] = {
    {{{0xEC, 0x73}}, {}},
    {{{0xEC, 0xE3}}, {6}},                        // 8 KB blocks: the system area is two
    {{{0xEC, 0x73}, {0x98, 0x73}}, {9, 0x4002}},  // blocks on both chips
};

std::string Describe(const SimOptions& o) {
    std::string text = std::to_string(o.chips.size()) + " chip(s) of device code " +
                       std::to_string(o.chips[0].second);
    return text + ", " + std::to_string(o.bad_blocks.size()) + " bad";
}

// The simulated player and a host folder for the files copied onto it.
class Player {
  public:
    explicit Player(const SimOptions& options)
        : sim_(std::make_unique<SimPlayerFixture>(options)) {}

    sim::Player& sim() { return sim_->player(); }
    void Replug() { sim_->Reopen(); }

    void Put(const std::string& name, std::size_t size, unsigned seed) {
        const auto path = host_.root() / name;
        WriteHostFile(path, Pattern(size, seed));
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, path.string().c_str()), VELK_TRANSFER_DONE);
    }

    // Formatted, then used as people do: files on both chips' blocks where there are
    // two, one of them deleted again (its blocks erased as they were freed).
    void Use() {
        ASSERT_EQ(Low_Level_Format_Flash(), VELK_FORMAT_DONE);
        ASSERT_GE(Read_Flash_Info(), 1);
        Put("a.mp3", 70000, 1);
        Put("b.mp3", 20000, 2);
        Put("c.wav", 40000, 3);
        ASSERT_EQ(del_file_Flash("b.mp3"), 1);
        if (Media().space.chip_count > 1) {
            // Into chip 1: a file longer than chip 0.
            const int chip0_bytes = Media().chips[0].blocks * Media().chips[0].block_bytes;
            Put("d.mp3", static_cast<std::size_t>(chip0_bytes), 4);
        }
        ASSERT_GE(Read_Flash_Info(), 1);
    }

    std::set<int> UsedBlocks() {
        EXPECT_GE(Read_Flash_Info(), 1);
        std::set<int> used;
        for (int g = 0; g < Media().total_blocks; ++g) {
            if (IsBlockUsed(g) == 1) used.insert(g);
        }
        return used;
    }

    std::vector<std::uint32_t> EraseCounts() const {
        std::vector<std::uint32_t> counts;
        const sim::Nand& nand = sim_->player().nand();
        for (int c = 0; c < nand.chip_count(); ++c) {
            for (int b = 0; b < nand.geometry(c).blocks; ++b)
                counts.push_back(nand.EraseCount(c, b));
        }
        return counts;
    }

    // Every page of every chip as a later read sees it.
    std::vector<Image> Pages() const {
        std::vector<Image> pages;
        const sim::Nand& nand = sim_->player().nand();
        for (int c = 0; c < nand.chip_count(); ++c) {
            const int count = nand.geometry(c).blocks * nand.geometry(c).pages_per_block;
            for (int p = 0; p < count; ++p) {
                Image page(kPageBytes);
                nand.ReadPage(c, p, std::span<std::uint8_t, kPageBytes>(page.data(), kPageBytes));
                pages.push_back(std::move(page));
            }
        }
        return pages;
    }

    // Blocks the bitmap of the loaded system block calls free that still hold a
    // programmed page: where a write would program a page twice.
    std::vector<int> FreeBlocksHoldingData() {
        std::vector<int> dirty;
        const sim::Nand& nand = sim_->player().nand();
        for (int g = 0; g < Media().total_blocks; ++g) {
            if (IsBlockUsed(g) == 1) continue;
            const int address = AddressOfGlobalIndex(g);
            const int chip = ChipOf(address);
            if (address < 0 || !nand.HasChip(chip)) continue;
            const int pages = nand.geometry(chip).pages_per_block;
            for (int p = 0; p < pages; ++p) {
                if (nand.IsProgrammed(chip, BlockOf(address) * pages + p)) {
                    dirty.push_back(g);
                    break;
                }
            }
        }
        return dirty;
    }

    // Block 0 as the chips hold it, changed by edit and written back (erased first).
    void EditBlock0(const std::function<void(Image&)>& edit) {
        ASSERT_EQ(Read_Flash_Card_Id(), static_cast<int>(Media().space.chip_count));
        Image block(static_cast<std::size_t>(Media().chips[0].block_bytes));
        for (int p = 0; p < Media().chips[0].pages_per_block; ++p) {
            ASSERT_EQ(FlashRead(0, p, block.data() + p * kPageBytes, kPageBytes), kPageBytes);
        }
        edit(block);
        ASSERT_EQ(FlashErase(0), 1);
        ASSERT_GT(FlashBlockWrite(0, block.data()), 0);
    }

    // What the rest of the library sees afterwards: a clean check, and a file written
    // over the blocks the old files had (the lowest free ones) programs no page twice.
    void ExpectUsable() {
        std::string findings;
        const check::Outcome outcome = check::CheckMedia(false, [&](const check::Finding& f) {
            findings += f.kind + " at " + f.where + ": " + f.what + "\n";
        });
        EXPECT_EQ(outcome, check::Outcome::Clean) << findings;
        ASSERT_GE(Read_Flash_Info(), 1);
        const std::uint64_t before = sim_->player().Stats().program_twice;
        Put("after.mp3", 300000, 9);
        EXPECT_EQ(sim_->player().Stats().program_twice, before);
    }

  private:
    HostTempFolder host_;
    std::unique_ptr<SimPlayerFixture> sim_;
};

struct Outcome {
    std::vector<std::uint32_t> erases;  // per global block, by the format alone
    std::vector<Image> pages;
    std::set<int> used_before, used_after;
};

// A used player, damaged by edit, formatted by format.
Outcome FormatUsed(const SimOptions& options, const Format& format,
                   const std::function<void(Player&)>& edit = {}) {
    Player p(options);
    Outcome o;
    p.Use();
    if (::testing::Test::HasFatalFailure()) return o;
    o.used_before = p.UsedBlocks();
    if (edit) edit(p);
    const std::vector<std::uint32_t> before = p.EraseCounts();
    EXPECT_EQ(format(), VELK_FORMAT_DONE);
    o.erases = p.EraseCounts();
    for (std::size_t g = 0; g < o.erases.size(); ++g) o.erases[g] -= before[g];
    o.pages = p.Pages();
    o.used_after = p.UsedBlocks();
    EXPECT_TRUE(p.FreeBlocksHoldingData().empty());
    p.ExpectUsable();
    return o;
}

std::set<int> ErasedBlocks(const Outcome& o) {
    std::set<int> erased;
    for (std::size_t g = 0; g < o.erases.size(); ++g) {
        if (o.erases[g] > 0) erased.insert(static_cast<int>(g));
    }
    return erased;
}

std::set<int> FreeAfter(const Outcome& o) {
    std::set<int> free;
    for (int g = 0; g < static_cast<int>(o.erases.size()); ++g) {
        if (o.used_after.count(g) == 0) free.insert(g);
    }
    return free;
}

const Format kQuick = [] { return velk_format_quick(); };
const Format kFull = [] { return Low_Level_Format_Flash(); };

TEST(QuickFormat, OverASoundFileSystemErasesOnlyItsUsedBlocksAndEndsAsTheFullFormat) {
    for (const SimOptions& options : kPlayers) {
        SCOPED_TRACE(Describe(options));
        const Outcome quick = FormatUsed(options, kQuick);
        const Outcome full = FormatUsed(options, kFull);
        ASSERT_FALSE(HasFatalFailure());

        // Each block at most once; of the free ones, exactly those the old files held.
        std::set<int> old_data;
        for (const int g : quick.used_before) {
            if (quick.used_after.count(g) == 0) old_data.insert(g);
        }
        ASSERT_GT(old_data.size(), 3u);
        std::set<int> erased_free;
        for (const int g : ErasedBlocks(quick)) {
            EXPECT_EQ(quick.erases[static_cast<std::size_t>(g)], 1u) << "block " << g;
            if (quick.used_after.count(g) == 0) erased_free.insert(g);
        }
        EXPECT_EQ(erased_free, old_data);
        EXPECT_EQ(ErasedBlocks(full).size() - ErasedBlocks(quick).size(),
                  FreeAfter(full).size() - old_data.size());

        EXPECT_EQ(quick.used_after, full.used_after);
        ASSERT_EQ(quick.pages.size(), full.pages.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < quick.pages.size(); ++i)
            differing += quick.pages[i] != full.pages[i];
        EXPECT_EQ(differing, 0u) << "pages that differ from the full format's";
    }
}

// A block 0 the quick format cannot trust to name every block that holds data: it
// erases every free block, as the full format does.
struct Untrusted {
    const char* what;
    std::function<void(Image&)> edit;  // block 0; null: erased
};

void FlipBit(Image& b, int at, int bit) {
    b[static_cast<std::size_t>(at)] =
        static_cast<std::uint8_t>(b[static_cast<std::size_t>(at)] ^ (1u << bit));
}

void SetBitmapBit(Image& b, int g, bool on) {
    for (const int copy : {sysblk::kBitmapPrimary, sysblk::kBitmapSecond}) {
        auto& byte = b[static_cast<std::size_t>(copy + g / 8)];
        byte = static_cast<std::uint8_t>(on ? byte | (1u << (g % 8)) : byte & ~(1u << (g % 8)));
    }
}

int Total() {
    return Media().total_blocks;
}

const Untrusted kUntrusted[] = {
    {"erased", nullptr},
    {"one signature byte", [](Image& b) { FlipBit(b, sysblk::kSignature + 15, 0); }},
    {"another chip type", [](Image& b) { b[chipdesc::kDeviceCode] = 0x75; }},
    {"another maker",
     [](Image& b) { b[chipdesc::kMakerCode] = b[chipdesc::kMakerCode] == 0xEC ? 0x98 : 0xEC; }},
    {"one chip more",
     [](Image& b) {
         b[sysblk::kChipCount] = static_cast<std::uint8_t>(b[sysblk::kChipCount] + 1);
         std::copy_n(b.begin(), sysblk::kDescriptorBytes,
                     b.begin() + sysblk::kDescriptorBytes * (b[sysblk::kChipCount] - 1));
     }},
    {"bitmap copies differ", [](Image& b) { FlipBit(b, sysblk::kBitmapSecond + 20, 3); }},
    {"a bit past the media", [](Image& b) { SetBitmapBit(b, Total(), true); }},
    {"a reserved block unmarked", [](Image& b) { SetBitmapBit(b, Total() - 1, false); }},
    {"a table block unmarked",
     [](Image& b) { SetBitmapBit(b, LoadLe16(b, sysblk::kFatList), false); }},
    {"a list without its end",
     [](Image& b) {
         const int count = Media().fdt_block_count;
         StoreLe16(b, static_cast<std::size_t>(sysblk::kFdtList + 2 * count), 0x0100);
     }},
    {"a list naming the system area", [](Image& b) { StoreLe16(b, sysblk::kThirdList, 0); }},
    {"another bad-block table",
     [](Image& b) { StoreLe16(b, sysblk::kBadBlockTable, LoadLe16(b, sysblk::kFdtList)); }},
    {"a counter above a format's", [](Image& b) { EncodeFreeCounter(b.data(), 0x7FFF0000); }},
    {"a counter in no whole blocks",
     [](Image& b) { EncodeFreeCounter(b.data(), DecodeFreeCounter(b.data()) - 512); }},
    {"a negative counter", [](Image& b) { EncodeFreeCounter(b.data(), -16384); }},
};

TEST(QuickFormat, OverABlock0ItCannotTrustErasesEveryFreeBlock) {
    for (const SimOptions& options : {kPlayers[0], kPlayers[1]}) {
        for (const Untrusted& c : kUntrusted) {
            SCOPED_TRACE(Describe(options) + ": " + c.what);
            const Outcome o = FormatUsed(options, kQuick, [&](Player& p) {
                if (c.edit) {
                    p.EditBlock0(c.edit);
                } else {
                    ASSERT_EQ(FlashErase(0), 1);
                }
            });
            ASSERT_FALSE(HasFatalFailure());
            std::set<int> free_erased;
            for (const int g : FreeAfter(o)) {
                if (o.erases[static_cast<std::size_t>(g)] == 1) free_erased.insert(g);
            }
            EXPECT_EQ(free_erased, FreeAfter(o));
        }
    }
}

// A batch's files are programmed but not yet in the bitmap on the flash.
TEST(QuickFormat, InABatchErasesEveryFreeBlock) {
    Player p(kPlayers[0]);
    p.Use();
    ASSERT_EQ(velk_batch_begin(), VELK_BATCH_STARTED);
    p.Put("held.mp3", 100000, 5);
    ASSERT_EQ(velk_format_quick(), VELK_FORMAT_DONE);
    EXPECT_EQ(velk_batch_commit(), VELK_BATCH_NONE) << "the format ended the batch";
    ASSERT_GE(Read_Flash_Info(), 1);
    EXPECT_TRUE(p.FreeBlocksHoldingData().empty());
    p.ExpectUsable();
}

// The limit: a block programmed by other means while the bitmap calls it free is left as
// it is by the quick format, and only the full one clears it.
TEST(QuickFormat, TrustsTheBitmapWhereOtherSoftwareWroteAFreeBlock) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        Player p(kPlayers[0]);
        p.Use();
        const int g = FindFreeBlock() + 5;
        const Image data(static_cast<std::size_t>(Media().chips[0].block_bytes), 0x5A);
        ASSERT_GT(FlashBlockWrite(AddressOfGlobalIndex(g), data.data()), 0);
        ASSERT_EQ(full ? Low_Level_Format_Flash() : velk_format_quick(), VELK_FORMAT_DONE);
        ASSERT_GE(Read_Flash_Info(), 1);
        EXPECT_EQ(p.FreeBlocksHoldingData(), full ? std::vector<int>{} : std::vector<int>{g});
    }
}

// A quick format cut at any flash operation is finished as the command line finishes it,
// by the full format: the cut may have come after the new bitmap replaced the old one.
TEST(QuickFormat, CutAnywhereAndFinishedByTheFullFormatLeavesEveryFreeBlockErased) {
    std::uint64_t operations = 0;
    {
        Player p(kPlayers[1]);
        p.Use();
        const std::uint64_t start = p.sim().nand().operations();
        ASSERT_EQ(velk_format_quick(), VELK_FORMAT_DONE);
        operations = p.sim().nand().operations() - start;
    }
    ASSERT_GT(operations, 20u);
    int dirty_before_finish = 0;
    for (std::uint64_t k = 0; k < operations; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(operations));
        Player p(kPlayers[1]);
        p.Use();
        p.sim().CutPowerAfter(k, 4);
        EXPECT_EQ(velk_format_quick(), VELK_FORMAT_FAILED);
        p.sim().RestorePower();
        p.Replug();
        if (Read_Flash_Info() >= 1 && !p.FreeBlocksHoldingData().empty()) ++dirty_before_finish;

        ASSERT_EQ(Low_Level_Format_Flash(), VELK_FORMAT_DONE);
        ASSERT_GE(Read_Flash_Info(), 1);
        EXPECT_TRUE(p.FreeBlocksHoldingData().empty());
        p.ExpectUsable();
        if (HasFailure()) break;
    }
    EXPECT_GT(dirty_before_finish, 0) << "some cuts leave old data under the new bitmap";
}

}  // namespace
}  // namespace velk::test
