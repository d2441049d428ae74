// The checker against one kind of damage at a time, made on a formatted and populated
// simulated player through the library's own table operations: each case must be
// found, repaired, found no more by a second check, and leave the other files intact.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "check/fsck.h"
#include "device/primitives.h"
#include "media/bitmap.h"
#include "media/identify.h"
#include "media/system_block.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "velk/velk.h"
#include "wire/byte_order.h"

namespace velk::test {
namespace {

// The bytes repeat after 256 and depend on the seed, so files written with different seeds differ
// from their first byte on and a mix-up shows in a comparison.
std::vector<unsigned char> Pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
    return bytes;
}

// A file that cannot be opened gives an empty vector, which then fails the comparison with the
// bytes that were written.
std::vector<unsigned char> ReadHost(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One run of the checker: its verdict and the findings in the order they were reported. Has looks
// for a kind by exact text; Kinds lists them all for the message of a failed expectation.
struct CheckRun {
    check::Outcome outcome;
    std::vector<check::Finding> findings;
    bool Has(const std::string& kind) const {
        for (const auto& f : findings) {
            if (f.kind == kind) return true;
        }
        return false;
    }
    std::string Kinds() const {
        std::string s;
        for (const auto& f : findings) s += f.kind + " (" + f.where + ": " + f.what + ")\n";
        return s;
    }
};

// Gives each case a formatted one-chip player with a.mp3 and b.txt in the root and c.mp3 in Music.
// A case damages the media through one of the Edit helpers or a direct flash call, then hands over
// to ExpectRepairs and ExpectFilesIntact. The library's own state behind Media() is shared by all
// helpers, so they read it afresh from the player before they change it.
class FsckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Maker 0xEC with device code 0x73 is the 16 MB row of the geometry table: 1024 blocks of
        // 32 pages, 16384 bytes each. The empty second list means no bad blocks.
        sim_ = std::make_unique<SimPlayerFixture>(SimOptions{{{0xEC, 0x73}}, {}});
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        ASSERT_GE(Read_Flash_Info(), 1);
        previous_folder_ = std::filesystem::current_path();
        // Files are read back by bare name and land in the working folder, so that folder has to
        // be the temporary one.
        std::filesystem::current_path(host_.path());
        Put("a.mp3", Pattern(20000, 1));
        Put("b.txt", Pattern(40000, 2));
        ASSERT_EQ(Make_Dir_Flash("Music"), 1);
        ASSERT_EQ(Change_Dir_Flash("Music"), 1);
        Put("c.mp3", Pattern(5000, 3));
        ASSERT_EQ(Change_Dir_Flash(".."), 1);
    }
    // Leaves the temporary folder first, while host_ still exists; the members are destroyed only
    // after TearDown.
    void TearDown() override {
        std::filesystem::current_path(previous_folder_);
        sim_.reset();
    }

    // Writes into the player's current directory. The source lies in a folder of its own, src, so
    // a file read back later into host_ cannot be confused with it. A fatal failure here ends only
    // this helper, not the test that called it.
    void Put(const std::string& name, const std::vector<unsigned char>& bytes) {
        const auto path = host_.path() / "src" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, path.string().c_str()), 0) << name;
        // Keyed by bare name: a second file of the same name in another directory would replace
        // the expected bytes of the first.
        contents_[name] = bytes;
    }

    // With repair false the damage stays on the media, so a case can look at the findings first
    // and repair afterwards.
    CheckRun Check(bool repair) {
        CheckRun run{check::Outcome::Clean, {}};
        run.outcome =
            check::CheckMedia(repair, [&](const check::Finding& f) { run.findings.push_back(f); });
        return run;
    }

    // The files that must survive every repair read back identical.
    void ExpectFilesIntact(const std::vector<std::string>& root_names, bool music = true) {
        // The listed names are root names, and a case may have left another directory current.
        Media().current_dir = 0;
        for (const auto& name : root_names) {
            // Removes any copy from an earlier read, so the comparison sees only what this read
            // produced.
            std::filesystem::remove(host_.path() / name);
            ASSERT_EQ(Read_A_File_From_Flash(nullptr, name.c_str()), 0) << name;
            EXPECT_EQ(ReadHost(host_.path() / name), contents_[name]) << name;
        }
        if (music) {
            ASSERT_EQ(Change_Dir_Flash("Music"), 1);
            std::filesystem::remove(host_.path() / "c.mp3");
            ASSERT_EQ(Read_A_File_From_Flash(nullptr, "c.mp3"), 0);
            EXPECT_EQ(ReadHost(host_.path() / "c.mp3"), contents_["c.mp3"]);
            Change_Dir_Flash("..");
        }
    }

    // Repair, then a second check finds nothing and a second repair writes nothing.
    void ExpectRepairs(const std::string& kind) {
        // The damage must show without repair first; this run also leaves it in place for the
        // repairing run below.
        const CheckRun found = Check(false);
        EXPECT_EQ(found.outcome, check::Outcome::Damaged) << found.Kinds();
        EXPECT_TRUE(found.Has(kind)) << found.Kinds();
        const CheckRun repaired = Check(true);
        // A repair that succeeds still reports Damaged, since the outcome tells what was found.
        // Only the next run can be Clean.
        EXPECT_EQ(repaired.outcome, check::Outcome::Damaged) << repaired.Kinds();
        // Taken after the repair, so an unchanged total shows that the second repairing run erased
        // nothing on chip 0.
        const auto erases_before = sim_->player().Stats().chips[0].erase_total;
        const CheckRun again = Check(true);
        EXPECT_EQ(again.outcome, check::Outcome::Clean) << again.Kinds();
        EXPECT_EQ(sim_->player().Stats().chips[0].erase_total, erases_before);
    }

    // Reads the player's state first, so the search does not work on marks left in memory by an
    // earlier step.
    int FindFreeBlockAfterRead() {
        Read_Flash_Info();
        return FindFreeBlock();
    }

    // Looks only in the current directory and returns the start block, or -1 when no record has
    // the name. A failed load is recorded as a test failure but does not stop the caller.
    int StartOf(const std::string& name) {
        EXPECT_EQ(LoadFDT(Media().current_dir), Status::Ok);
        for (int k = 0; k < ListedCount(); ++k) {
            if (RecordName(Media().fdt_records[k]) == name)
                return Media().fdt_records[k].start_block;
        }
        return -1;
    }

    // Changes the FAT image in memory and stores it back.
    void EditFat(const std::function<void()>& edit) {
        // Starts from what the player holds, so the edit is the only difference when the image
        // goes back. Changes made in memory before this call are not to be relied on.
        Read_Flash_Info();
        ASSERT_EQ(LoadFat(), Status::Ok);
        edit();
        ASSERT_EQ(StoreFat(), Status::Ok);
    }
    // Changes the current directory's raw table and stores it back.
    void EditTable(int dir, const std::function<void()>& edit) {
        // dir is the start block of the directory, or 0 for the root, and need not be the current
        // directory; callers get it from StartOf.
        Read_Flash_Info();
        ASSERT_EQ(LoadFDT(dir), Status::Ok);
        edit();
        ASSERT_EQ(StoreFDT(dir), Status::Ok);
    }
    // The edit works on the system block image in memory, which Read_Flash_Info has to fill first;
    // nothing reaches the player until StoreSystemBlock.
    void EditSystemBlock(const std::function<void()>& edit) {
        Read_Flash_Info();
        edit();
        ASSERT_EQ(StoreSystemBlock(), Status::Ok);
    }

    std::unique_ptr<SimPlayerFixture> sim_;
    TempDir host_;
    std::filesystem::path previous_folder_;
    std::map<std::string, std::vector<unsigned char>> contents_;
};

// Runs in repair mode on undamaged media, so a needless repair would show as a finding or as a
// changed file. The second part checks a format over a player that already held files.
TEST_F(FsckTest, FreshFormatAndPopulatedPlayerAreClean) {
    const CheckRun run = Check(true);
    EXPECT_EQ(run.outcome, check::Outcome::Clean) << run.Kinds();
    ExpectFilesIntact({"a.mp3", "b.txt"});

    ASSERT_EQ(Low_Level_Format_Flash(), 1);
    const CheckRun reformatted = Check(false);
    EXPECT_EQ(reformatted.outcome, check::Outcome::Clean) << reformatted.Kinds();
}

// Names stored with 0x05 for their first byte 0xE5 are clean, and findings name them
// as the host does; a kind mended by name is the writer's kind of the host name.
TEST_F(FsckTest, EscapedNamesAreCleanAndReportedAsTheHostSeesThem) {
    const std::string voice = "\u5468\u6770\u4F26.pcm";  // 周杰伦.pcm: 0xE5 first
    Put(voice, Pattern(3 * 504, 4));
    // The directory name begins with 0xE5 as well, so the escape is tested for directories and
    // files alike.
    ASSERT_EQ(Make_Dir_Flash("\u5742\u672C"), 1);
    const CheckRun clean = Check(false);
    EXPECT_EQ(clean.outcome, check::Outcome::Clean) << clean.Kinds();

    const int start = StartOf(voice);
    ASSERT_GT(start, 0);
    // 0x42 is none of the kinds in the table layout, so the checker has only the name to go by.
    EditFat([&] { FatSlot(FindChainSlot(start))[fat::kKind] = 0x42; });
    const CheckRun found = Check(false);
    ASSERT_TRUE(found.Has("kind")) << found.Kinds();
    bool named = false;
    // The path must carry the host's 0xE5, not the stored 0x05, or this comparison fails.
    for (const auto& f : found.findings) named = named || f.where == "/" + voice;
    EXPECT_TRUE(named) << found.Kinds();
    ExpectRepairs("kind");
    Read_Flash_Info();
    ASSERT_EQ(LoadFat(), Status::Ok);
    // The name ends in .pcm, which counts as .PCM once upper-cased, so the mended kind is the
    // recording's.
    EXPECT_EQ(FatSlot(FindChainSlot(start))[fat::kKind], fat::kKindPcm);
    ExpectFilesIntact({"a.mp3", "b.txt", voice});
}

TEST_F(FsckTest, NoPlayerAnswers) {
    sim_->player().RefuseAllTransfers();
    EXPECT_EQ(Check(false).outcome, check::Outcome::NoPlayer);
}

TEST_F(FsckTest, UsedBlockMarkedFree) {
    const int start = StartOf("b.txt");
    // Clears the mark of the first block only. The chain still names it, so the repair has to mark
    // the block again and keep its data, which the read-back confirms.
    EditSystemBlock([&] { MarkBlock(start, 0); });
    ExpectRepairs("bitmap");
    ExpectFilesIntact({"a.mp3", "b.txt"});
}

TEST_F(FsckTest, FreeBlockMarkedUsedAndCopiesDiffer) {
    // Changes one byte of the primary bitmap and leaves the second copy alone, so two kinds are
    // expected: the copies disagree, and blocks without an owner are marked used.
    EditSystemBlock([&] { Media().system_block[sysblk::kBitmapPrimary + 100] = 0xFF; });
    const CheckRun found = Check(false);
    EXPECT_TRUE(found.Has("bitmap-copies")) << found.Kinds();
    ExpectRepairs("bitmap");
    ExpectFilesIntact({"a.mp3", "b.txt"});
}

// Builds a chain that no directory entry names. ExpectRepairs also covers the erasing: a freed
// block that still held the 0x11 bytes would be found by its second check as a free block with
// data.
TEST_F(FsckTest, OrphanChainIsFreedAndErased) {
    const int orphan_block = FindFreeBlockAfterRead();
    std::array<std::uint8_t, kMaxBlockBytes> data{};
    data.fill(0x11);
    FlashBlockWrite(orphan_block, data.data());
    EditFat([&] {
        int slot = 0;
        while (FatSlot(slot)[fat::kKind] != fat::kKindFree) ++slot;
        // The entry has one sector and one run: the start at offset 4, a count of 1 at offset 6,
        // and the end mark at offset 7, where the next run would start.
        auto entry = FatSlot(slot);
        entry[fat::kKind] = fat::kKindOther;
        StoreBe24(entry, fat::kSectors, 1);
        StoreLe16(entry, fat::kRuns, static_cast<std::uint32_t>(orphan_block));
        entry[fat::kRuns + 2] = 1;
        StoreLe16(entry, fat::kRuns + 3, fat::kEndMark);
        // The block is marked used and the system block stored within the same edit, so the bitmap
        // agrees with the new chain and the missing directory entry is what is left to find.
        MarkBlock(orphan_block, 1);
        ASSERT_EQ(StoreSystemBlock(), Status::Ok);
    });
    ExpectRepairs("orphan-chain");
    ExpectFilesIntact({"a.mp3", "b.txt"});
    // Reads the player again, so the mark tested is the one the repair stored.
    Read_Flash_Info();
    EXPECT_EQ(IsBlockUsed(orphan_block), 0);
}

TEST_F(FsckTest, EntryWhoseChainIsGoneIsDropped) {
    const int start = StartOf("b.txt");
    EditFat([&] {
        const int slot = FindChainSlot(start);
        ASSERT_GE(slot, 0);
        // Removes the chain by moving the later entries down one slot, which leaves no gap in the
        // table. The last slot keeps its content.
        for (int i = slot; i + 1 < FatTableSlots(); ++i) {
            std::copy(FatSlot(i + 1).begin(), FatSlot(i + 1).end(), FatSlot(i).begin());
        }
    });
    ExpectRepairs("missing-chain");
    // b.txt is left out on purpose: without its chain it cannot be read, and its directory entry
    // is expected to go.
    ExpectFilesIntact({"a.mp3"});
    Media().current_dir = 0;
    EXPECT_EQ(GetFDTNum_Flash(), 2);  // a.mp3 and Music
}

TEST_F(FsckTest, FreeBlockHoldingDataIsErased) {
    const int block = FindFreeBlockAfterRead();
    std::array<std::uint8_t, kMaxBlockBytes> data{};
    data.fill(0x5A);
    // Writes the data without marking the block, so the bitmap calls it free while the flash is
    // not erased.
    FlashBlockWrite(block, data.data());
    ExpectRepairs("free-not-erased");
    std::array<std::uint8_t, kMaxBlockBytes> back{};
    ASSERT_EQ(FlashBlockRead(block, back.data()), Status::Ok);
    // Erased flash reads as 0xFF. The buffer starts as zeros, so this value can only have come
    // from the read.
    EXPECT_EQ(back[0], 0xFF);
    ExpectFilesIntact({"a.mp3", "b.txt"});
}

TEST_F(FsckTest, CounterPromisingRoomThatIsNotThere) {
    EditSystemBlock([] {
        // Claims the whole capacity as free although three files and a directory take part of it.
        // StoreFreeCounter has to run before the helper stores the system block, or the new value
        // would stay in memory.
        Media().space.free_counter = Total_Flash_space();
        StoreFreeCounter();
    });
    ExpectRepairs("free-counter");
}

// Deleting a directory gives its block back without raising the counter: the counter
// then undersells the player, which is how the library keeps it, not damage.
TEST_F(FsckTest, CounterBelowTheFreeBytesAfterDirectoryDeletesIsClean) {
    for (const char* name : {"d1", "d2", "d3"}) ASSERT_EQ(Make_Dir_Flash(name), 1);
    Put("e.txt", Pattern(100, 5));
    for (const char* name : {"d1", "d2", "d3"}) ASSERT_EQ(del_file_Flash(name), 1);
    Read_Flash_Info();
    // Proves that the deletes really left the counter too low; without that, the clean result
    // below would say nothing about this case.
    EXPECT_LT(Media().space.free_counter, check_Flash_fat_space());
    const CheckRun run = Check(false);
    EXPECT_EQ(run.outcome, check::Outcome::Clean) << run.Kinds();
}

TEST_F(FsckTest, DirectoryCycleIsCut) {
    const int music = StartOf("Music");
    EditTable(music, [&] {
        // The first slot after the listed ones. It becomes a directory called loop whose start
        // block is Music itself, so a walk that follows it would come back to Music without end.
        const int k = ListedCount();
        auto slot = FdtSlot(k);
        // Clearing the slot first ends the four-byte name with zeros and leaves no old bytes in
        // the other fields.
        std::fill(slot.begin(), slot.end(), 0);
        std::copy_n("loop", 4, slot.begin());
        slot[fdt::kAttribute] = fdt::kAttrDirectory;
        StoreLe16(slot, fdt::kStartBlock, static_cast<std::uint32_t>(music));
    });
    ExpectRepairs("cycle");
    ExpectFilesIntact({"a.mp3", "b.txt"});
}

TEST_F(FsckTest, WrongLinkEntriesAreRewritten) {
    const int music = StartOf("Music");
    // 0x0123 is block 291 of chip 0, a valid address but the wrong one for this link.
    // ExpectFilesIntact then enters Music and leaves it through its parent link.
    EditTable(music, [&] { StoreLe16(FdtSlot(1), fdt::kStartBlock, 0x0123); });
    ExpectRepairs("link-entries");
    ExpectFilesIntact({"a.mp3", "b.txt"});
}

TEST_F(FsckTest, SectorCountDisagreeingWithTheSize) {
    const int start = StartOf("a.mp3");
    // Seven sectors of 512 bytes make 3584, far short of the 20000 bytes of a.mp3. The chain's
    // blocks are untouched, so the file must read back whole after the repair.
    EditFat([&] { StoreBe24(FatSlot(FindChainSlot(start)), fat::kSectors, 7); });
    ExpectRepairs("sectors");
    ExpectFilesIntact({"a.mp3", "b.txt"});
}

TEST_F(FsckTest, BlockInTwoChainsCannotBeRepaired) {
    const int a = StartOf("a.mp3");
    const int b = StartOf("b.txt");
    EditFat([&] {
        // Offset 7 is the start of b.txt's second run; it now names the first block of a.mp3, so
        // two chains claim that block.
        StoreLe16(FatSlot(FindChainSlot(b)), fat::kRuns + 3, static_cast<std::uint32_t>(a));
    });
    const CheckRun run = Check(true);
    EXPECT_EQ(run.outcome, check::Outcome::Unrepairable) << run.Kinds();
    EXPECT_TRUE(run.Has("shared-block")) << run.Kinds();
}

TEST_F(FsckTest, ErasedSystemBlockIsRebuiltWhereTheFormatPutTheTables) {
    // On this chip block 0 alone holds the 16384-byte system block; the directory and allocation
    // tables lie elsewhere and survive for the repair to find.
    FlashErase(0);
    ExpectRepairs("system-block");
    ExpectFilesIntact({"a.mp3", "b.txt"});
    // The rebuilt block serves the library as the format's did.
    ASSERT_GE(Read_Flash_Info(), 1);
    // The rebuilt counter must equal the free space the library works out for itself, not merely
    // stay below it.
    EXPECT_EQ(check_Flash_fat_space(), Media().space.free_counter);
    Put("d.pcm", Pattern(3000, 4));
    EXPECT_EQ(Check(false).outcome, check::Outcome::Clean);
}

// Uses no fixture class, because FsckTest would format the player first. The zero erase total
// shows that even a repairing run leaves unrecognized media alone.
TEST(FsckBlank, PlayerWithoutFileSystemIsNotRebuilt) {
    SimPlayerFixture sim(SimOptions{{{0xEC, 0x73}}, {}});
    std::vector<check::Finding> findings;
    const auto outcome =
        check::CheckMedia(true, [&](const check::Finding& f) { findings.push_back(f); });
    EXPECT_EQ(outcome, check::Outcome::Unrepairable);
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings.back().kind, "not-formatted");
    EXPECT_EQ(sim.player().Stats().chips[0].erase_total, 0u);
}

// A chip of 8 KB blocks behind one of 16 KB blocks moves the directory to block 2 and
// leaves block 1 marked but unused: the checker must see the media as the format laid
// it out, and rebuild a lost system block the same way.
TEST(FsckMixedChips, FormatChecksCleanAndALostSystemBlockIsRebuilt) {
    // Code 0xE3 has 16 pages of 512 bytes to a block, 8192 bytes, against 16384 on chip 0.
    SimPlayerFixture sim(SimOptions{{{0xEC, 0x73}, {0xEC, 0xE3}}, {}});
    ASSERT_EQ(Low_Level_Format_Flash(), 1);
    ASSERT_GE(Read_Flash_Info(), 1);
    ASSERT_EQ(Media().fdt_block_list[0], 2);
    auto check = [](bool repair) {
        return check::CheckMedia(repair, [](const check::Finding&) {});
    };
    EXPECT_EQ(check(false), check::Outcome::Clean);
    FlashErase(0);
    EXPECT_EQ(check(true), check::Outcome::Damaged);
    EXPECT_EQ(check(false), check::Outcome::Clean);
    ASSERT_GE(Read_Flash_Info(), 1);
    // A rebuild that placed the directory at block 1 could pass for tidy, so the list is compared
    // with what the format wrote.
    EXPECT_EQ(Media().fdt_block_list[0], 2);
}

// Formatted while block 1 was bad, so the directory starts at block 2; now the player
// reports another block bad instead. The repair takes the player's list, and block 1,
// good again, stays with the system block as the format marked it, not free space.
TEST(FsckBadBlockTable, Block1GoodAgainStaysWithTheSystemBlock) {
    std::shared_ptr<sim::Player> formatted;
    {
        SimPlayerFixture sim(SimOptions{{{0xEC, 0x73}}, {0x0001}});
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        // The shared pointer keeps the first player and its flash alive after its fixture has
        // gone, so its pages can be copied into the second one.
        formatted = sim.shared_player();
    }
    // 0x0300 is block 768 of chip 0; block 1 is no longer on the bad list.
    SimPlayerFixture sim(SimOptions{{{0xEC, 0x73}}, {0x0300}});
    const sim::Nand& from = formatted->nand();
    std::array<std::uint8_t, 512> page{};
    for (int p = 0; p < from.geometry(0).pages(); ++p) {
        // Copies only programmed pages, so the erased ones stay erased on the new player too.
        if (!from.IsProgrammed(0, p)) continue;
        from.ReadPage(0, p, page);
        ASSERT_EQ(sim.player().nand().ProgramPage(0, p, page), sim::FlashResult::Done);
    }
    auto check = [](bool repair) {
        return check::CheckMedia(repair, [](const check::Finding&) {});
    };
    // The copied system block still lists block 1 as bad while this player reports 768, and that
    // difference is the damage.
    EXPECT_EQ(check(true), check::Outcome::Damaged);
    EXPECT_EQ(check(false), check::Outcome::Clean);
    ASSERT_GE(Read_Flash_Info(), 1);
    EXPECT_EQ(IsBlockUsed(1), 1);
}

// The tables a format leaves are there, but block 0 is bad: the system block has no
// other place, so the repair must not claim a rebuild that cannot stick.
TEST(FsckBadSystemBlock, IsReportedAndNotRebuilt) {
    SimPlayerFixture sim(SimOptions{{{0xEC, 0x73}}, {0x0000}});
    // The result is not asserted, since block 0 is bad here and the case needs only the tables the
    // format leaves.
    Low_Level_Format_Flash();
    // The second pass must give the same verdict as the first: a repair that wrongly counted as
    // done would show up here.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<check::Finding> findings;
        const auto outcome =
            check::CheckMedia(true, [&](const check::Finding& f) { findings.push_back(f); });
        EXPECT_EQ(outcome, check::Outcome::Unrepairable) << "pass " << pass;
        bool named = false;
        for (const auto& f : findings) {
            // No finding may promise a repair, not just the one about the system block.
            EXPECT_FALSE(f.repairable) << f.kind << ": " << f.what;
            named = named || (f.kind == "system-block" && f.where == "block 0x0000");
        }
        EXPECT_TRUE(named) << "pass " << pass;
    }
}

}  // namespace
}  // namespace velk::test
