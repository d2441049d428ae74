// The repair corpus: one small damaged player per kind of damage the checker knows,
// built at test time from a clean formatted and populated image. Each is checked the
// way file-system checkers are tested: the check reports exactly the expected kinds and
// changes nothing; the repair reports and fixes them; the image, reopened, checks clean
// (or, for damage that cannot be repaired, no better and no worse); and every file
// that should survive reads back identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "corpus/raw_media.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "support/temp_dir.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "velk/velk.h"
#include "wire/byte_order.h"

namespace velk::corpus {
namespace {

// Damages a freshly populated player in one known way per case, then checks what the checker
// reports and what its repair leaves behind. Cases() pairs a damage function with the expected
// kinds, result and lost paths; small helpers edit the raw allocation table and bitmap for it. The
// fixture builds and populates the media and proves it clean, and the test then runs damage,
// check, repair, a reopening of the image and a second repair, in that order. Fsck takes no media
// argument, so it works on the RawMedia currently attached. Context carries a block number from
// the damage to the checks after it.
struct Finding {
    std::string kind;
    std::string where;
    bool repairable;
    bool repaired;
};

struct CheckRun {
    int result = -1;
    std::vector<Finding> findings;
    // A set drops order and repeats, so a kind reported for several blocks still matches one
    // expected name.
    std::set<std::string> Kinds() const {
        std::set<std::string> kinds;
        for (const auto& f : findings) kinds.insert(f.kind);
        return kinds;
    }
    std::string Text() const {
        std::string s = "result " + std::to_string(result) + "\n";
        for (const auto& f : findings) {
            s += "  " + f.kind + " at " + f.where + (f.repairable ? "" : " (unrepairable)") + "\n";
        }
        return s;
    }
};

CheckRun Fsck(bool repair) {
    CheckRun run;
    // A lambda without captures converts to the plain function pointer this C interface takes, so
    // the run travels through the ctx pointer. The strings are copied into each Finding, which
    // leaves no pointer into the checker's memory.
    run.result = velk_fsck(
        repair ? 1 : 0,
        [](void* ctx, const char* kind, const char* where, const char*, int repairable,
           int repaired) {
            static_cast<CheckRun*>(ctx)->findings.push_back(
                {kind, where, repairable != 0, repaired != 0});
        },
        &run);
    return run;
}

// The populated player every case starts from: files of 0 bytes to several blocks,
// in the root and two levels down.
void Populate(RawMedia& media) {
    // Each file gets its own pattern seed, so content that ends up in the wrong file shows in the
    // comparison. A directory is made before anything is put inside it.
    media.Put("/a.mp3", Pattern(20000, 1));
    media.Put("/b.txt", Pattern(40000, 2));
    media.Put("/empty.txt", {});
    media.MakeDir("/Music");
    media.Put("/Music/c.mp3", Pattern(5000, 3));
    media.MakeDir("/Music/Live");
    media.Put("/Music/Live/d.dat", Pattern(70000, 4));
}

std::size_t SlotAt(int slot) {
    return static_cast<std::size_t>(slot) * kFatEntryBytes;
}

// Counts up to the first free slot, so the result is the number of used slots only while they are
// packed. It is also the index of the slot where a new chain can go.
int UsedFatSlots(const Bytes& fat) {
    int n = 0;
    while (SlotAt(n) < fat.size() && fat[SlotAt(n)] != fat::kKindFree) ++n;
    return n;
}

// The start field of the run after the last one of the chain at slot: where its end
// mark lies.
std::size_t EndMarkOf(const Bytes& fat, int slot) {
    // An end mark sits in the place of a run's start block, so just that field is compared at each
    // step. A slot without one throws, since extending such a chain would overwrite something
    // else.
    for (int k = 0; k < fat::kMaxRuns; ++k) {
        const std::size_t at =
            SlotAt(slot) + fat::kRuns + static_cast<std::size_t>(fat::kRunBytes * k);
        if (LoadLe16(fat, at) == fat::kEndMark) return at;
    }
    throw std::runtime_error("chain without end mark");
}

// The lowest bit of a byte stands for the lowest block: block 900 is bit 4 of byte 112, as 112 * 8
// + 4 = 900. With both_copies false the loop stops after the primary copy, which makes the two
// disagree.
void SetBitmapBit(Bytes& system, int block, bool used, bool both_copies = true) {
    for (const int base : {sysblk::kBitmapPrimary, sysblk::kBitmapSecond}) {
        auto& byte = system[static_cast<std::size_t>(base + block / 8)];
        const auto bit = static_cast<std::uint8_t>(1u << (block % 8));
        byte =
            used ? static_cast<std::uint8_t>(byte | bit) : static_cast<std::uint8_t>(byte & ~bit);
        if (!both_copies) break;
    }
}

// Replaces the chain's end mark with a new run and writes the mark one run further on, so the
// entry needs room for one more run. The count is a single byte, so it can be 255 at most. The
// bitmap is left alone; a caller that takes a free block also calls MarkUsed.
void AppendRun(RawMedia& media, const std::string& path, int start, int count) {
    const int slot = media.FatSlotOf(media.StartOf(path));
    ASSERT_GE(slot, 0) << path;
    media.EditFat([&](Bytes& fat) {
        const std::size_t at = EndMarkOf(fat, slot);
        StoreLe16(fat, at, static_cast<std::uint32_t>(start));
        fat[at + 2] = static_cast<std::uint8_t>(count);
        StoreLe16(fat, at + fat::kRunBytes, fat::kEndMark);
    });
}

// Sets both copies, so that the damage does not add a difference between them.
void MarkUsed(RawMedia& media, int block) {
    media.EditSystemBlock([&](Bytes& system) { SetBitmapBit(system, block, true); });
}

void FillBlock(RawMedia& media, int block, std::uint8_t value) {
    media.WriteBlock(block, Bytes(static_cast<std::size_t>(media.block_bytes()), value));
}

// What the case damaged, for the checks after the repair.
struct Context {
    // Stays -1 in the cases that need no block afterwards.
    int block = -1;
};

// One kind of damage and all that is expected of it. The name becomes part of the test's name, so
// it may hold just letters and digits. An empty after means there is nothing more to check than
// the common steps do.
struct DamageCase {
    const char* name;
    ChipKind chip;
    std::function<void(RawMedia&, Context&)> damage;
    std::set<std::string> kinds;    // exactly these are found
    int result;                     // of the check and of the repair: 1, or 2
    std::vector<std::string> gone;  // paths the repair drops; every other file survives
    std::function<void(RawMedia&, const Context&)> after;
    std::vector<std::uint16_t> bad_blocks = {};  // of the player, from the factory
};

// The table is built on the first call, which comes from the test registration during start-up, so
// it does not depend on the order in which globals are initialised.
const std::vector<DamageCase>& Cases() {
    static const std::vector<DamageCase> cases = {
        {"BitmapBitWrong",
         k16MB,
         [](RawMedia& m, Context&) {
             // Clears the bit of a block in use in both copies, so they still agree and the one
             // finding is that they contradict the chain.
             const int b = m.StartOf("/b.txt");
             m.EditSystemBlock([&](Bytes& s) { SetBitmapBit(s, b, false); });
         },
         {"bitmap"},
         1,
         {},
         [](RawMedia& m, const Context&) { EXPECT_TRUE(m.BitmapBit(m.StartOf("/b.txt"))); }},

        {"BitmapCopiesDiffer",
         k16MB,
         [](RawMedia& m, Context& c) {
             c.block = m.FreeBlock(200);
             // Just the primary copy is changed: the copies differ, and the primary also claims a
             // block that no chain uses. That gives two kinds from one bit.
             m.EditSystemBlock([&](Bytes& s) { SetBitmapBit(s, c.block, true, false); });
         },
         {"bitmap-copies", "bitmap"},
         1,
         {},
         [](RawMedia& m, const Context& c) {
             EXPECT_FALSE(m.BitmapBit(c.block, 0));
             EXPECT_FALSE(m.BitmapBit(c.block, 1));
         }},

        {"OrphanChain",
         k16MB,
         [](RawMedia& m, Context& c) {
             c.block = m.FreeBlock();
             // Content makes the block need an erase once its chain is dropped; left erased, it
             // would not give the free-not-erased finding.
             FillBlock(m, c.block, 0x11);
             m.EditFat([&](Bytes& fat) {
                 // The new chain goes into the first free slot, which keeps the table packed and
                 // fat-packing out of the findings. No directory entry names it, and that makes it
                 // an orphan.
                 const std::size_t at = SlotAt(UsedFatSlots(fat));
                 fat[at + fat::kKind] = fat::kKindOther;
                 StoreBe24(fat, at + fat::kSectors, 1);
                 StoreLe16(fat, at + fat::kRuns, static_cast<std::uint32_t>(c.block));
                 fat[at + fat::kRuns + 2] = 1;
                 StoreLe16(fat, at + fat::kRuns + fat::kRunBytes, fat::kEndMark);
             });
             // The bitmap agrees with the orphan for now. It becomes wrong when the chain is
             // dropped, hence the bitmap kind in the list.
             MarkUsed(m, c.block);
         },
         {"orphan-chain", "bitmap", "free-not-erased"},
         1,
         {},
         [](RawMedia& m, const Context& c) {
             EXPECT_FALSE(m.BitmapBit(c.block));
             EXPECT_TRUE(m.IsErased(c.block));
             EXPECT_EQ(m.FatSlotOf(c.block), -1);
         }},

        {"EntryWithoutChain",
         k16MB,
         [](RawMedia& m, Context& c) {
             // Noted now because the repair drops the directory entry, after which the path no
             // longer leads to the block.
             c.block = m.StartOf("/b.txt");
             const int slot = m.FatSlotOf(c.block);
             m.EditFat([&](Bytes& fat) {
                 // Removed the way a delete removes a slot: the later ones move down.
                 std::copy(fat.begin() + static_cast<std::ptrdiff_t>(SlotAt(slot + 1)), fat.end(),
                           fat.begin() + static_cast<std::ptrdiff_t>(SlotAt(slot)));
                 // Moving the slots down leaves the last one in place twice, so the final copy is
                 // cleared.
                 std::fill(fat.end() - kFatEntryBytes, fat.end(), 0);
             });
         },
         {"missing-chain", "bitmap", "free-not-erased"},
         1,
         {"/b.txt"},
         [](RawMedia& m, const Context& c) {
             EXPECT_FALSE(m.BitmapBit(c.block));
             EXPECT_TRUE(m.IsErased(c.block));
         }},

        {"FatSlotsNotPacked",
         k16MB,
         [](RawMedia& m, Context&) {
             m.EditFat([&](Bytes& fat) {
                 const int used = UsedFatSlots(fat);
                 // The ranges overlap and move up, so the copy has to run from the back; from the
                 // front it would overwrite slots not yet moved. With 5 used slots, 1 to 4 go to 2
                 // to 5 and slot 1 is then cleared as the gap.
                 std::copy_backward(fat.begin() + static_cast<std::ptrdiff_t>(SlotAt(1)),
                                    fat.begin() + static_cast<std::ptrdiff_t>(SlotAt(used)),
                                    fat.begin() + static_cast<std::ptrdiff_t>(SlotAt(used + 1)));
                 std::fill_n(fat.begin() + static_cast<std::ptrdiff_t>(SlotAt(1)), kFatEntryBytes,
                             0);
             });
         },
         {"fat-packing"},
         1,
         {},
         [](RawMedia& m, const Context&) { EXPECT_NE(m.ReadFat()[SlotAt(1)], fat::kKindFree); }},

        {"FreeBlockNotErased",
         k16MB,
         [](RawMedia& m, Context& c) {
             c.block = m.FreeBlock(300);
             // No table is touched, so the content of this unused block is the sole thing wrong.
             FillBlock(m, c.block, 0x5A);
         },
         {"free-not-erased"},
         1,
         {},
         [](RawMedia& m, const Context& c) { EXPECT_TRUE(m.IsErased(c.block)); }},

        {"CounterWrong",
         k16MB,
         [](RawMedia& m, Context&) {
             m.EditSystemBlock([](Bytes& s) { EncodeFreeCounter(s.data(), 0x7FFFFFFF); });
         },
         {"free-counter"},
         1,
         {},
         [](RawMedia& m, const Context&) {
             // The counter on the flash must match the free space that the library itself reports
             // after the repair.
             EXPECT_EQ(DecodeFreeCounter(m.ReadBlock(0).data()), check_Flash_fat_space());
         }},

        {"SectorsDisagreeWithSize",
         k16MB,
         [](RawMedia& m, Context&) {
             const int slot = m.FatSlotOf(m.StartOf("/a.mp3"));
             m.EditFat([&](Bytes& fat) { StoreBe24(fat, SlotAt(slot) + fat::kSectors, 7); });
         },
         {"sectors"},
         1,
         {},
         [](RawMedia& m, const Context&) {
             const int slot = m.FatSlotOf(m.StartOf("/a.mp3"));
             // a.mp3 has 20000 bytes, which is 39.06 sectors of 512 and rounds up to 40. The
             // damage had put 7 there.
             EXPECT_EQ(LoadBe24(m.ReadFat(), SlotAt(slot) + fat::kSectors), 40u);
         }},

        {"ChainLongerThanSize",
         k16MB,
         [](RawMedia& m, Context& c) {
             c.block = m.FreeBlock(400);
             AppendRun(m, "/b.txt", c.block, 1);
             // Keeps the bitmap in line with the longer chain, so its finding arises from cutting
             // the chain back to the file's size. The block was never written, so there is no
             // free-not-erased here.
             MarkUsed(m, c.block);
         },
         {"size", "bitmap"},
         1,
         {},
         [](RawMedia& m, const Context& c) { EXPECT_FALSE(m.BitmapBit(c.block)); }},

        {"LinkEntriesWrong",
         k16MB,
         [](RawMedia& m, Context&) {
             // The second entry of a directory table is the link to the parent. /Music lies in the
             // root, which is written as start block 0, so 0x0123 is wrong and 0 is what the
             // repair must restore.
             m.EditTable(m.StartOf("/Music"),
                         [](Bytes& t) { StoreLe16(t, kFdtEntryBytes + fdt::kStartBlock, 0x0123); });
         },
         {"link-entries"},
         1,
         {},
         [](RawMedia& m, const Context&) {
             const Bytes t = m.ReadBlock(m.StartOf("/Music"));
             EXPECT_EQ(LoadLe16(t, kFdtEntryBytes + fdt::kStartBlock), 0);
         }},

        // A "." entry whose name is gone ends the listing at slot 0: the file behind it
        // is hidden, and must stay hidden once the links are written back in front of it.
        {"LinkEntryErased",
         k16MB,
         [](RawMedia& m, Context&) {
             // Clears just the name. With the listing cut short, nothing leads to d.dat's chain,
             // so freeing it brings the orphan, bitmap and erase findings along with the link one.
             m.EditTable(m.StartOf("/Music/Live"),
                         [](Bytes& t) { std::fill_n(t.begin(), kFdtNameBytes, 0); });
         },
         {"link-entries", "orphan-chain", "bitmap", "free-not-erased"},
         1,
         {"/Music/Live/d.dat"},
         nullptr},

        {"DirectoryCycle",
         k16MB,
         [](RawMedia& m, Context&) {
             const int music = m.StartOf("/Music");
             m.EditTable(m.StartOf("/Music/Live"), [&](Bytes& t) {
                 // Looks for the first entry with an empty name, where the listing ends, so loop
                 // joins the visible entries. The table must have such an entry, since the search
                 // has no other bound.
                 std::size_t at = 0;
                 while (t[at] != 0) at += kFdtEntryBytes;
                 std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), kFdtEntryBytes, 0);
                 std::copy_n("loop", 4, t.begin() + static_cast<std::ptrdiff_t>(at));
                 t[at + fdt::kAttribute] = fdt::kAttrDirectory;
                 // The entry points back at its own grandparent and brings no chain of its own.
                 // Dropping it therefore leaves the allocation table and bitmap right, and cycle
                 // is the one kind expected.
                 StoreLe16(t, at + fdt::kStartBlock, static_cast<std::uint32_t>(music));
             });
         },
         {"cycle"},
         1,
         {"/Music/Live/loop"},
         nullptr},

        {"BlockInTwoChains",
         k16MB,
         [](RawMedia& m, Context& c) {
             c.block = m.StartOf("/a.mp3");
             // The block is already marked used through a.mp3, so the bitmap needs no edit. It
             // lies past the end of b.txt's content, so both files must still read back whole even
             // though the damage stays.
             AppendRun(m, "/b.txt", c.block, 1);
         },
         {"shared-block"},
         2,
         {},
         nullptr},

        {"BadBlockMissingFromTheTable",
         k16MB,
         [](RawMedia& m, Context&) {
             // The table lost its entry: the block counts as free and the next file
             // written there would be lost.
             m.EditSystemBlock([](Bytes& s) {
                 // An end marker in the first place makes the list empty, although the media was
                 // built with block 900 bad. The repair must put 900 back in that place and mark
                 // it used again.
                 StoreLe16(s, sysblk::kBadBlockTable, kListEnd);
                 SetBitmapBit(s, 900, false);
             });
         },
         {"bad-block-table", "bitmap"},
         1,
         {},
         [](RawMedia& m, const Context&) {
             EXPECT_EQ(LoadLe16(m.ReadBlock(0), sysblk::kBadBlockTable), 900);
             EXPECT_TRUE(m.BitmapBit(900));
         },
         {900}},

        {"ErasedSystemBlock",
         k16MB,
         [](RawMedia&, Context&) { FlashErase(0); },
         {"system-block", "bitmap", "free-counter"},
         1,
         {},
         nullptr},

        {"ErasedSystemBlockOf8KBlocks",
         k4MB,
         [](RawMedia&, Context&) { FlashErase(0); },
         {"system-block", "bitmap", "free-counter"},
         1,
         {},
         nullptr},
    };
    return cases;
}

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class RepairCorpus : public ::testing::TestWithParam<DamageCase> {
  protected:
    // Proves the starting point clean, so that later findings come from the damage alone. The
    // failed assertion here keeps the test body from running.
    void SetUp() override {
        media_ = std::make_unique<RawMedia>(folder_.path(), GetParam().chip, GetParam().bad_blocks);
        Populate(*media_);
        const CheckRun clean = Fsck(false);
        ASSERT_EQ(clean.result, 0) << "the populated player is not clean:\n" << clean.Text();
    }
    // Lets go of the image while its folder still exists.
    void TearDown() override { media_.reset(); }

    velk::test::TempDir folder_;
    std::unique_ptr<RawMedia> media_;
};

TEST_P(RepairCorpus, FoundRepairedAndCleanAfter) {
    const DamageCase& c = GetParam();
    Context context;
    c.damage(*media_, context);

    // The count of erases stands in for changes to the flash: a check that erased something has
    // not been read-only.
    const std::uint64_t erases_before_check = media_->erases();
    const CheckRun found = Fsck(false);
    EXPECT_EQ(media_->erases(), erases_before_check) << "a check without repair erased";
    EXPECT_EQ(found.result, c.result) << found.Text();
    EXPECT_EQ(found.Kinds(), c.kinds) << found.Text();
    for (const Finding& f : found.findings) {
        EXPECT_FALSE(f.repaired) << f.kind;
        // Within a case the findings are all repairable or all not: result 1 goes with the first,
        // result 2 with the second.
        EXPECT_EQ(f.repairable, c.result == 1) << f.kind;
    }

    const CheckRun repaired = Fsck(true);
    EXPECT_EQ(repaired.result, c.result) << repaired.Text();
    EXPECT_EQ(repaired.Kinds(), c.kinds) << repaired.Text();
    for (const Finding& f : repaired.findings) EXPECT_EQ(f.repaired, f.repairable) << f.kind;

    // What the repair wrote must be on the image itself, not just in this process.
    media_->Release();
    media_->Reattach();
    // Taken after the reopening, so that the comparison covers nothing but the second repair.
    const std::uint64_t erases_before_second = media_->erases();
    // A repair is asked for again, not a mere check, to show that it finds nothing left to do, or
    // for result 2 still cannot act.
    const CheckRun again = Fsck(true);
    EXPECT_EQ(media_->erases(), erases_before_second) << "a second repair changed the flash";
    if (c.result == 1) {
        EXPECT_EQ(again.result, 0) << again.Text();
    } else {
        EXPECT_EQ(again.result, 2) << again.Text();
        EXPECT_EQ(again.Kinds(), c.kinds) << again.Text();
    }
    // Flash pages have to be erased before they are programmed again, so a page programmed twice
    // in a row would hold a mix of old and new data.
    EXPECT_EQ(media_->pages_programmed_twice(), 0u) << "a write without its erase";

    // files() gives the content that was put there, so a file is compared with what was written
    // before the damage.
    for (const auto& [path, content] : media_->files()) {
        if (std::find(c.gone.begin(), c.gone.end(), path) != c.gone.end()) continue;
        Bytes back;
        EXPECT_TRUE(media_->Get(path, back)) << path;
        // A plain comparison inside EXPECT_TRUE keeps a failure from printing up to 70000 bytes.
        EXPECT_TRUE(back == content) << path << " differs after the repair";
    }
    // StartOf gives -1 for a path that no longer exists. This list is checked apart from files()
    // because it can name an entry the damage itself made, such as loop.
    for (const std::string& path : c.gone) EXPECT_EQ(media_->StartOf(path), -1) << path;
    // Cases without further checks hold an empty function, and calling that would throw.
    if (c.after) c.after(*media_, context);
}

INSTANTIATE_TEST_SUITE_P(Damage, RepairCorpus, ::testing::ValuesIn(Cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velk::corpus
