// Table edits of the deletion and the helpers the writers share, on tables set up
// in memory.
#include "fileops/entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "media/media_state.h"
#include "tables/fat.h"
#include "tables/fdt.h"

namespace velk {
namespace {

// Media() is state shared by the whole process, so each test starts from a reset, a capacity of 64
// and 64 blanked slots. The reset has to come before the capacity is set, or it could undo it.
class RootTable : public ::testing::Test {
  protected:
    static constexpr int kCapacity = 64;

    void SetUp() override {
        ResetMediaState();
        Media().entry_capacity = kCapacity;
        for (int k = 0; k < kCapacity; ++k) BlankSlot(k);
    }
    void TearDown() override { ResetMediaState(); }

    // Fills both views of entry k, the parsed record and the raw directory slot. The slot is
    // zeroed first, so its attribute reads as a plain file, but the record keeps any name bytes
    // past the new name. The name may be at most 117 bytes and is stored without a terminator.
    static void PutEntry(int k, const std::string& name, int start) {
        FdtRecord& r = Media().fdt_records[static_cast<std::size_t>(k)];
        std::memcpy(r.name, name.data(), name.size());
        r.start_block = static_cast<std::uint16_t>(start);
        auto slot = FdtSlot(k);
        std::fill(slot.begin(), slot.end(), std::uint8_t{0});
        std::copy(name.begin(), name.end(), slot.begin());
    }
    // Makes slot j look taken and stores the start block low byte first, so 0x30 becomes the bytes
    // 30 00, which RunZeroStart reads back.
    static void PutChain(int j, int start) {
        auto slot = FatSlot(j);
        slot[fat::kKind] = fat::kKindOther;
        slot[fat::kRuns] = static_cast<std::uint8_t>(start & 0xFF);
        slot[fat::kRuns + 1] = static_cast<std::uint8_t>(start >> 8);
    }
};

// Entry k starts at block 10 + k, which shows that the record moves as a whole: after slot 2 goes,
// e5 sits at index 4 and still has start block 15.
TEST_F(RootTable, RemovingASlotMovesLaterEntriesDownAndBlanksTheLastSlot) {
    for (int k = 0; k < 6; ++k) PutEntry(k, "e" + std::to_string(k), 10 + k);
    RemoveTableSlot(2);
    const char* expected[] = {"e0", "e1", "e3", "e4", "e5"};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(RecordName(Media().fdt_records[static_cast<std::size_t>(k)]), expected[k]);
        EXPECT_EQ(SlotName(k), expected[k]);
    }
    EXPECT_EQ(Media().fdt_records[5].name[0], 0);
    EXPECT_EQ(Media().fdt_records[4].start_block, 15);
    EXPECT_EQ(ListedCount(), 5);
    // The end of the table must keep the blank slot's form, 117 zero name bytes followed by 0xF6
    // filler, not just an empty name.
    const auto last = FdtSlot(kCapacity - 1);
    EXPECT_TRUE(std::all_of(last.begin(), last.begin() + 117, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(last.begin() + 117, last.end(), [](auto b) { return b == 0xF6; }));
}

// A 117-byte name fills the field and leaves no room for a terminator, so the field width has to
// end the comparison. A 118-byte name must miss rather than match on its first 117 bytes. Case
// counts too.
TEST_F(RootTable, LookupIsByWholeName) {
    PutEntry(0, "abc", 10);
    PutEntry(1, "ab", 11);
    PutEntry(2, std::string(117, 'x'), 12);
    EXPECT_EQ(FindListed("ab"), 1);
    EXPECT_EQ(FindListed("abc"), 0);
    EXPECT_EQ(FindListed("a"), -1);
    EXPECT_EQ(FindListed("ABC"), -1);
    EXPECT_EQ(FindListed(std::string(117, 'x')), 2);
    EXPECT_EQ(FindListed(std::string(118, 'x')), -1);
}

TEST_F(RootTable, NewEntriesGoToTheFirstEndOrFreeSlotOrStopAtTheirName) {
    PutEntry(0, "a", 10);
    PutEntry(1, "b", 11);
    PutEntry(2, "\xe5old", 12);
    PutEntry(3, "c", 13);
    EXPECT_EQ(FindSlotForNew(), 2);
    EXPECT_EQ(FindSlotForNew("b"), 1);
    EXPECT_EQ(FindSlotForNew("c"), 2);  // a name after a free slot is not seen
    // PutEntry left slot 1 as a file. Setting the directory attribute straight in the raw image
    // lets the two scans below differ only by what kind of entry they meet.
    Media().fdt_image[kFdtEntryBytes * 1 + fdt::kAttribute] = fdt::kAttrDirectory;
    EXPECT_EQ(FindSlotForNew("a", true), 2);  // a file does not stop a directory scan
    EXPECT_EQ(FindSlotForNew("b", true), 1);

    // With all 64 slots named there is neither an end nor a free slot, and the answer is -1, not
    // the capacity.
    for (int k = 0; k < kCapacity; ++k) PutEntry(k, "f" + std::to_string(k), 10);
    EXPECT_EQ(FindSlotForNew(), -1);
}

TEST_F(RootTable, ClosingAFatSlotMovesLaterSlotsDown) {
    PutChain(0, 0x10);
    PutChain(1, 0x20);
    PutChain(2, 0x30);
    // Start 0x20 belongs to slot 1, and closing that slot brings 0x30 down from slot 2, which then
    // reads as free.
    EXPECT_EQ(FatSlotToClose(0x20), 1);
    EXPECT_EQ(FatSlotToClose(0x99), 3);  // the first free slot
    CloseFatGap(1);
    EXPECT_EQ(RunZeroStart(0), 0x10);
    EXPECT_EQ(RunZeroStart(1), 0x30);
    EXPECT_EQ(ChainKind(2), fat::kKindFree);
    const auto last = FatSlot(kCapacity - 1);
    EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](auto b) { return b == 0; }));

    // Starts now run from 0x40 to 0x7F, so 0x99 matches nothing and no slot is free. The result is
    // then the capacity itself, one past the last index, and CloseFatGap must accept it.
    for (int j = 0; j < kCapacity; ++j) PutChain(j, 0x40 + j);
    EXPECT_EQ(FatSlotToClose(0x99), kCapacity);
    CloseFatGap(kCapacity);  // nothing to close: no write past the table
    EXPECT_EQ(RunZeroStart(kCapacity - 1), 0x40 + kCapacity - 1);
}

TEST(TransferFigures, UnitsRoundUpAndTimesFallBackTo1980) {
    // Units are 512 bytes, rounded up: 20000 / 512 is just over 39 and gives 40. A size of -1
    // counts as the unsigned 4294967295, giving 8388608, so the rounding must not wrap at 32 bits.
    const std::pair<std::int32_t, std::uint32_t> units[] = {{0, 0},   {1, 1},      {512, 1},
                                                            {513, 2}, {20000, 40}, {-1, 8388608}};
    for (const auto& [size, expected] : units) EXPECT_EQ(TransferUnits(size), expected) << size;

    // Both outputs start at 1, a value neither expected result has, so a call that left them
    // untouched would fail.
    std::uint16_t time = 1;
    std::uint16_t date = 1;
    PackLocalTime(INT64_MAX, time, date);
    EXPECT_EQ(date, 0x0021);
    EXPECT_EQ(time, 0);
    // The date packs as (2000 - 1980) * 512 + 2 * 32 + 29 = 10333, and the time as 12 * 2048 + 34
    // * 32 + 56 / 2 = 25692. Seconds are kept in steps of two.
    PackLocalTime(951827696, time, date);  // 2000-02-29 12:34:56 in the tests' UTC
    EXPECT_EQ(date, 10333);
    EXPECT_EQ(time, 25692);

    EXPECT_EQ(RecordSeconds(1000), 1000);
    EXPECT_EQ(RecordSeconds(INT64_C(1) << 40), -1);
}

}  // namespace
}  // namespace velk
