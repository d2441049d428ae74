// Inside a batch a load restores only what changed since the last load or store; a change
// that was never stored must still be gone after the next load, exactly as a load from
// the flash would have it once the batch is committed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exports/player_fixture.h"
#include "fileops/entries.h"
#include "media/bitmap.h"
#include "media/media_state.h"
#include "media/space.h"
#include "media/system_block.h"
#include "tables/allocate.h"
#include "tables/batch.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "wire/byte_order.h"

namespace velk {
namespace {

void PutEntry(int k, const std::string& name, std::uint16_t start) {
    const auto slot = FdtSlot(k);
    std::ranges::fill(slot, 0);
    std::memcpy(slot.data(), name.data(), name.size());
    slot[fdt::kAttribute] = 0x20;
    StoreLe16(slot, fdt::kDate, 0x0021);
    StoreLe16(slot, fdt::kStartBlock, start);
    StoreLe32(slot, fdt::kSize, 100);
}

void PutChain(int i, std::uint16_t start) {
    const auto entry = FatSlot(i);
    std::ranges::fill(entry, 0);
    entry[fat::kKind] = fat::kKindMp3OrDir;
    StoreLe16(entry, fat::kRuns, start);
    entry[fat::kRuns + 2] = 1;
    StoreLe16(entry, fat::kRuns + fat::kRunBytes, fat::kEndMark);
}

struct Tables {
    std::array<std::uint8_t, kMaxEntries * kFdtEntryBytes> fdt_image;
    std::array<FdtRecord, kMaxEntries> records;
    std::array<std::uint8_t, kMaxEntries * kFatEntryBytes> fat_image;
    std::array<std::uint8_t, kSystemBlockBytes> system_block;
};

Tables Loaded() {
    EXPECT_EQ(LoadSystemBlock(), Status::Ok);
    EXPECT_EQ(LoadFDT(0), Status::Ok);
    EXPECT_EQ(LoadFat(), Status::Ok);
    const MediaState& m = Media();
    return {m.fdt_image, m.fdt_records, m.fat_image, m.system_block};
}

void ExpectSame(const Tables& got, const Tables& want) {
    EXPECT_EQ(got.fdt_image, want.fdt_image);
    EXPECT_EQ(std::memcmp(got.records.data(), want.records.data(), sizeof want.records), 0)
        << "records";
    EXPECT_EQ(got.fat_image, want.fat_image);
    EXPECT_EQ(got.system_block, want.system_block) << "block 0";
}

// The changes a failed operation may leave behind, unstored.
const std::vector<std::pair<const char*, std::function<void()>>>& Changes() {
    static const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"a new entry after the listed ones",
         [] {
             PutEntry(3, "new", 0x0300);
             std::strcpy(Media().fdt_records[3].name, "new");
             PutChain(3, 0x0300);
         }},
        {"a listed entry renamed",
         [] {
             PutEntry(1, "renamed", 0x0210);
             std::strcpy(Media().fdt_records[1].name, "renamed");
         }},
        {"the list ended early", [] { FdtSlot(1)[fdt::kName] = fdt::kSlotEnd; }},
        {"a slot far past the list", [] { PutEntry(1500, "far", 0x0400); }},
        // Written without their slots, so declared as ForgetDecodedRecords asks.
        {"a record alone",
         [] {
             Media().fdt_records[0].size = 7;
             ForgetDecodedRecords();
         }},
        {"a record past the list alone",
         [] {
             Media().fdt_records[40].size = 7;
             ForgetDecodedRecords();
         }},
        {"the records a listing handed out",
         [] {
             FdtRecord* records = ReadFDT_Flash();
             ASSERT_NE(records, nullptr);
             records[0].size = 7;
             std::strcpy(records[1].name, "x");
             records[40].size = 7;
         }},
        {"an entry removed", [] { RemoveTableSlot(0); }},
        {"a chain slot closed", [] { CloseFatGap(0); }},
        {"a chain allocated", [] { (void)AllocateChain(100, "x.mp3"); }},
        {"a chain slot far past the used ones", [] { PutChain(2000, 0x0500); }},
        {"a block marked used", [] { MarkBlock(0x0600, 1); }},
        {"the free-space counter",
         [] {
             Media().space.free_counter = 7;
             StoreFreeCounter();
         }},
    };
    return changes;
}

// Root: a.mp3 and b.mp3 on the flash, c.mp3 written inside the running batch.
class BatchReload : public test::PlayerTest {
  protected:
    void SetUp() override {
        PlayerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("a.mp3", Bytes(9000)).c_str()), 0);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("b.mp3", Bytes(700)).c_str()), 0);
        ASSERT_EQ(velk_batch_begin(), VELK_BATCH_STARTED);
        // A stored change the flash does not hold yet: the loads below must keep it.
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("c.mp3", Bytes(20000)).c_str()), 0);
    }
    void TearDown() override {
        velk_batch_abort();
        PlayerTest::TearDown();
    }

    std::string File(const std::string& name) { return Source(name, Bytes(300)); }

    static std::vector<unsigned char> Bytes(std::size_t n) {
        return std::vector<unsigned char>(n, static_cast<unsigned char>(n));
    }
};

TEST_F(BatchReload, AnUnstoredChangeIsGoneAtTheNextLoadAsOnTheFlashAfterTheCommit) {
    const Tables held = Loaded();
    for (const auto& [what, change] : Changes()) {
        SCOPED_TRACE(what);
        change();
        ExpectSame(Loaded(), held);
        // Again: what the first load restored must not be restored stale a second time.
        change();
        ExpectSame(Loaded(), held);
    }
    ASSERT_EQ(velk_batch_commit(), VELK_BATCH_COMMITTED);
    ExpectSame(Loaded(), held);
}

TEST_F(BatchReload, AChangeStoredAfterAnotherLeftUnstoredKeepsOnlyTheStoredOne) {
    int n = 0;
    for (const auto& [what, change] : Changes()) {
        SCOPED_TRACE(what);
        (void)Loaded();
        change();
        const std::string name = "d" + std::to_string(n++) + ".mp3";
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, File(name).c_str()), 0);
        const Tables stored = Loaded();
        EXPECT_GE(FindListed(name), 0);
        ASSERT_EQ(velk_batch_commit(), VELK_BATCH_COMMITTED);
        ExpectSame(Loaded(), stored);
        ASSERT_EQ(velk_batch_begin(), VELK_BATCH_STARTED);
    }
}

// The free space a batch keeps counted follows every block marked: after each operation
// it is what a count made afresh finds.
TEST_F(BatchReload, TheFreeSpaceKeptCountedIsWhatCountingAgainFinds) {
    const auto afresh = [] {
        ++Media().bitmap_version;  // what the count was made of looks changed
        return check_Flash_fat_space();
    };
    const std::vector<std::pair<const char*, std::function<void()>>> steps{
        {"a file of one block", [&] { Write_A_File_To_Flash(nullptr, File("e.mp3").c_str()); }},
        {"a file of five blocks",
         [&] { Write_A_File_To_Flash(nullptr, Source("f.mp3", Bytes(70000)).c_str()); }},
        {"a file deleted", [] { del_file_Flash("a.mp3"); }},
        {"a directory made", [] { Make_Dir_Flash("D"); }},
        {"a file replaced", [&] { Write_A_File_To_Flash(nullptr, File("c.mp3").c_str()); }},
        {"a block marked used, unstored", [] { MarkBlock(0x0600, 1); }},
        {"a block marked twice, stored",
         [] {
             MarkBlock(0x0601, 1);
             MarkBlock(0x0601, 1);
             ASSERT_EQ(StoreSystemBlock(), Status::Ok);
         }},
        {"a block freed, stored",
         [] {
             MarkBlock(0x0601, 0);
             ASSERT_EQ(StoreSystemBlock(), Status::Ok);
         }},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        (void)check_Flash_fat_space();  // counted before the step
        step();
        const int kept = check_Flash_fat_space();
        EXPECT_EQ(kept, afresh());
        EXPECT_NE(kept, 0);
    }
    const int kept = check_Flash_fat_space();
    ASSERT_EQ(velk_batch_commit(), VELK_BATCH_COMMITTED);
    EXPECT_EQ(check_Flash_fat_space(), kept);  // as the flash has it now
}

}  // namespace
}  // namespace velk
