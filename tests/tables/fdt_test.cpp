/*
 * Tests loading and storing directory tables, for the root and for subdirectories. The tests put
 * raw slots into the table image, store them, spoil the memory and load again, then compare the
 * decoded records and the names. The image and the records are separate parts of the global media
 * state, and loading fills both. Other tests check the order of flash steps, the refusal of tables
 * that lie outside the media, and loads inside a batch.
 */
#include "tables/fdt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "device/fake_player.h"
#include "flash_steps.h"
#include "hand_media.h"
#include "media/media_state.h"
#include "tables/batch.h"
#include "wire/byte_order.h"

namespace velk {
namespace {

using test::FakePlayer;

// A copy of a packed record's field: the assertions take their arguments by reference,
// which a misaligned member cannot bind to.
template <typename T>
T Field(T value) {
    return value;
}

struct Entry {
    std::string name;
    std::uint8_t attribute = 0x20;
    std::uint16_t date = 0x0021;  // 1980-01-01
    std::uint16_t time = 0;
    std::uint16_t start = 0x0100;
    std::uint32_t size = 1000;
};

void PutSlot(int k, const Entry& e) {
    const auto slot = FdtSlot(k);
    std::ranges::fill(slot, 0);
    // A name that fills the field is copied without a zero byte at its end, which readers of the
    // slot have to cope with.
    std::memcpy(slot.data(), e.name.data(), std::min<std::size_t>(e.name.size(), kFdtNameBytes));
    slot[fdt::kAttribute] = e.attribute;
    StoreLe16(slot, fdt::kTime, e.time);
    StoreLe16(slot, fdt::kDate, e.date);
    StoreLe16(slot, fdt::kStartBlock, e.start);
    StoreLe32(slot, fdt::kSize, e.size);
}

// Stores slots as the table of dir, scrambles memory, and loads the table back.
Status StoreScrambleLoad(int dir) {
    EXPECT_EQ(StoreFDT(dir), Status::Ok);
    // Image and records are both overwritten, so that whatever is right after the load was read
    // from the flash and decoded anew.
    Media().fdt_image.fill(0x5A);
    std::memset(Media().fdt_records.data(), 0x5A, sizeof Media().fdt_records);
    return LoadFDT(dir);
}

std::vector<std::string> ListedNames() {
    std::vector<std::string> names;
    for (int i = 0; i < ListedCount(); ++i) names.emplace_back(RecordName(Media().fdt_records[i]));
    return names;
}

struct SlotStateCase {
    const char* what;
    std::vector<std::string> slots;  // "" writes a slot whose first byte is 0
    std::vector<std::string> listed;
    bool blank_at_end;
};

TEST(LoadFDT, ListsSlotsUpToTheFirstEndOfTable) {
    const SlotStateCase cases[] = {
        {"slot 0 ends an empty root", {}, {}, false},
        {"slot 5 hides later entries",
         {"a", "b", "c", "d", "e", "", "g"},
         {"a", "b", "c", "d", "e"},
         false},
        {"a freed slot is listed by its name", {"\xE5old", "new"}, {"\xE5old", "new"}, false},
        {"a blank slot ends the table", {"a", "b"}, {"a", "b"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayer player;
        test::FormatByHand();
        for (std::size_t k = 0; k < c.slots.size(); ++k) {
            if (c.slots[k].empty()) {
                // A first byte of 0 ends the table, so entries behind this slot must stay
                // unlisted.
                std::ranges::fill(FdtSlot(static_cast<int>(k)), 0);
            } else {
                PutSlot(static_cast<int>(k), {.name = c.slots[k]});
            }
        }
        if (c.blank_at_end) {
            BlankSlot(static_cast<int>(c.slots.size()));
            // A valid entry behind the blank slot, which would be listed if the blank one did not
            // end the table.
            PutSlot(static_cast<int>(c.slots.size()) + 1, {.name = "after blank"});
        }
        ASSERT_EQ(StoreScrambleLoad(0), Status::Ok);
        EXPECT_EQ(ListedNames(), c.listed);
        for (int i = 0; i < kMaxEntries; ++i) {
            const FdtRecord& r = Media().fdt_records[static_cast<std::size_t>(i)];
            ASSERT_EQ(Field(r.creation_time), 0);
            ASSERT_EQ(Field(r.access_time), 0);
            if (i >= static_cast<int>(c.listed.size())) {
                // Records past the list must lose the scrambled bytes too, or stale names would
                // look like entries.
                ASSERT_EQ(r.name[0], 0) << "record " << i;
            }
        }
    }
}

TEST(LoadFDT, FillsRecordsFromTheSlots) {
    FakePlayer player;
    test::FormatByHand();
    const std::string long_name(117, 'n');
    PutSlot(0, {.name = ".", .attribute = 0x10, .date = 0, .time = 0, .start = 0x0040, .size = 0});
    // The date packs years since 1980, month and day as 20 * 512 + 2 * 32 + 29 = 10333. The time
    // packs hours, minutes and half seconds as 12 * 2048 + 34 * 32 + 28 = 25692. The expected
    // 951827696 is that moment read as UTC.
    PutSlot(1, {.name = "song.mp3",
                .attribute = 0x20,
                .date = 10333,  // 2000-02-29 12:34:56
                .time = 25692,
                .start = 0x4005,
                .size = 0x12345678});
    // The year field holds 59, and 1980 + 59 is 2039.
    PutSlot(2, {.name = "late", .date = (59 << 9) | (1 << 5) | 1});  // 2039-01-01
    PutSlot(3, {.name = long_name, .start = 0x0123});

    ASSERT_EQ(StoreScrambleLoad(0), Status::Ok);
    ASSERT_EQ(ListedCount(), 4);
    const auto& r = Media().fdt_records;

    EXPECT_EQ(r[0].attribute, 0x10);
    EXPECT_EQ(Field(r[0].write_time), -1) << "link entries carry date 0";
    EXPECT_EQ(Field(r[0].start_block), 0x0040);

    EXPECT_EQ(RecordName(r[1]), "song.mp3");
    EXPECT_EQ(r[1].attribute, 0x20);
    EXPECT_EQ(Field(r[1].write_time), 951827696);
    EXPECT_EQ(Field(r[1].size), 0x12345678);
    EXPECT_EQ(Field(r[1].start_block), 0x4005);

    EXPECT_EQ(Field(r[2].write_time), -1) << "2039 cannot be represented";

    EXPECT_EQ(RecordName(r[3]), long_name);
    EXPECT_EQ(SlotName(3), long_name);
    EXPECT_EQ(Field(r[3].start_block), 0x0123) << "a full name must not run into the start block";
}

TEST(LoadFDT, DecodesWriteTimesInTheHostsZone) {
    FakePlayer player;
    test::FormatByHand();
    PutSlot(0, {.name = "a", .date = 10333, .time = 25692});  // 2000-02-29 12:34:56 local
    ASSERT_EQ(StoreFDT(0), Status::Ok);
    // In a POSIX zone string a negative offset lies east of Greenwich. Local 12:34:56 is then
    // 11:34:56 UTC, so the decoded time comes out 3600 seconds smaller.
    setenv("TZ", "UTC-1", 1);  // one hour east
    tzset();
    // An ASSERT would leave the function on failure and keep the changed zone for the tests that
    // run later; with EXPECT the zone is set back to UTC in either case.
    EXPECT_EQ(LoadFDT(0), Status::Ok);
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(Field(Media().fdt_records[0].write_time), 951827696 - 3600);
}

TEST(StoreFDT, WritesATwoBlockRootFirstToLastWithPauses) {
    FakePlayer player({{0xEC, 0x75}});  // 32 MB: two FDT blocks of 16384 bytes
    test::FormatByHand();
    ASSERT_EQ(Media().fdt_block_count, 2);
    PutSlot(0, {.name = "first"});
    // A slot takes 128 bytes, so a block of 16384 holds 128 of them and slot 200 is number 72 of
    // the second block.
    PutSlot(200, {.name = "in the second block"});

    player->ClearEvents();
    ASSERT_EQ(StoreFDT(0), Status::Ok);
    EXPECT_EQ(test::FlashSteps(player.state()),
              (std::vector<std::string>{"erase 0x0001", "pause", "write 0x0001 32", "pause",
                                        "erase 0x0002", "pause", "write 0x0002 32", "pause"}));

    Media().fdt_image.fill(0);
    ASSERT_EQ(LoadFDT(0), Status::Ok);
    EXPECT_EQ(SlotName(0), "first");
    EXPECT_EQ(SlotName(200), "in the second block");
    // The image still holds slot 200, as the line above shows; only the list of records stops at
    // the empty slot 1.
    EXPECT_EQ(ListedCount(), 1) << "slot 1 ends the table";
}

// Chip 0 has 16384-byte blocks, chip 1 8192-byte ones: a subdirectory on chip 1 is
// half the size of a root block.
TEST(LoadFDT, ReadsAndWritesOnlyASubdirectorysOwnBlock) {
    FakePlayer player({{0xEC, 0x75}, {0xEC, 0xE6}});
    test::FormatByHand();
    const int subdir = 0x4010;
    // One block of 8192 bytes holds 64 slots of 128 bytes.
    ASSERT_EQ(TableCapacity(subdir), 64);
    ASSERT_GE(TableCapacity(0), 256);

    for (int k = 0; k < 256; ++k) PutSlot(k, {.name = "root " + std::to_string(k)});
    ASSERT_EQ(StoreFDT(0), Status::Ok);
    // Replaces only the first 64 slots; the root's entries stay in the image behind them and must
    // not reach the flash with the subdirectory. The 16 units of 512 bytes written below are
    // exactly its one block.
    for (int k = 0; k < 64; ++k) PutSlot(k, {.name = "sub " + std::to_string(k)});

    player->ClearEvents();
    ASSERT_EQ(StoreFDT(subdir), Status::Ok);
    EXPECT_EQ(test::FlashSteps(player.state()),
              (std::vector<std::string>{"erase 0x4010", "pause", "write 0x4010 16", "pause"}));

    // Fills all 256 slots with the root again, so the smaller table loaded next has old entries to
    // clear away.
    ASSERT_EQ(LoadFDT(0), Status::Ok);
    ASSERT_EQ(ListedCount(), 256);
    ASSERT_EQ(LoadFDT(subdir), Status::Ok);
    EXPECT_EQ(ListedCount(), 64) << "nothing of the root may survive past the block";
    EXPECT_EQ(SlotName(63), "sub 63");
    EXPECT_EQ(FdtSlot(64)[0], 0);
}

struct RefusalCase {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> chips;
    int dir;
    void (*damage)();
};

TEST(LoadFDT, RefusesTablesOutsideTheMediaAndChangesNothing) {
    // Chip 0 of a 0xEC 0x73 player ends at block 0x03FF, so 0x0400 is past it, and 0x4001 needs a
    // second chip. On the chip with 8192-byte blocks the system block reaches into block 1. A root
    // list may not mix chips whose blocks differ in size, nor hold the zeros of unformatted media.
    const RefusalCase cases[] = {
        {"no geometry yet", {{0xEC, 0x73}}, 0, [] { ResetMediaState(); }},
        {"capacity past the 2048-slot images",
         {{0xEC, 0x73}},
         0,
         [] { Media().entry_capacity = kMaxEntries + 1; }},
        {"subdirectory on an absent chip", {{0xEC, 0x73}}, 0x4001, [] {}},
        {"subdirectory past its chip's end", {{0xEC, 0x73}}, 0x0400, [] {}},
        {"subdirectory in the system block", {{0xEC, 0xE6}}, 0x0001, [] {}},
        {"root list past chip 0", {{0xEC, 0x73}}, 0, [] { Media().fdt_block_list[0] = 0x0400; }},
        {"root list on another chip's block size",
         {{0xEC, 0x75}, {0xEC, 0xE6}},
         0,
         [] { Media().fdt_block_list[1] = 0x4003; }},
        {"root list of an unformatted media",
         {{0xEC, 0x73}},
         0,
         [] { Media().fdt_block_list.fill(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayer player(c.chips);
        test::FormatByHand();
        c.damage();
        // Set after the damage, since one case resets the whole media state and could wipe these
        // marks.
        Media().fdt_image.fill(0x5A);
        std::strcpy(Media().fdt_records[0].name, "kept");

        player->ClearEvents();
        EXPECT_EQ(LoadFDT(c.dir), Status::NoTable);
        EXPECT_EQ(StoreFDT(c.dir), Status::NoTable);
        EXPECT_TRUE(player->events.empty()) << "no transfer at all";
        // A refused load keeps the old table in memory, unlike LoadFat, which clears its image
        // when it refuses.
        EXPECT_EQ(FdtSlot(kMaxEntries - 1)[0], 0x5A);
        EXPECT_EQ(RecordName(Media().fdt_records[0]), "kept");
    }
}

// In a batch a load is served from the held table: whatever the slots and records were
// made to hold since, a load gives back what the last load or store left.
TEST(LoadFDT, InABatchGivesBackTheHeldTableWhateverChangedSince) {
    FakePlayer player({{0xEC, 0x75}});
    test::FormatByHand();
    ASSERT_TRUE(BeginBatch());
    ASSERT_EQ(LoadFDT(0), Status::Ok);
    PutSlot(0, Entry{"a"});
    PutSlot(1, Entry{"b"});
    ASSERT_EQ(StoreFDT(0), Status::Ok);
    const std::vector<std::string> held{"a", "b"};
    // Changes made through the slots need no announcement. Code that writes the records or the
    // image directly has to say so, with ForgetDecodedRecords or by setting fdt_image_mirrors to
    // -1, so that the next load does not take the memory for current.
    const std::vector<std::function<void()>> changes{
        [] {},
        [] { PutSlot(1, Entry{"changed"}); },
        [] { PutSlot(2, Entry{"added"}); },
        [] {
            for (int k = 0; k < kMaxEntries; ++k) std::ranges::fill(FdtSlot(k), 0x5A);
        },
        [] {  // a writer of the records without their slots, as ForgetDecodedRecords asks
            std::memset(Media().fdt_records.data(), 0x5A, sizeof Media().fdt_records);
            ForgetDecodedRecords();
        },
        [] {  // a writer of the image as a whole, as its comment asks
            Media().fdt_image.fill(0x5A);
            Media().fdt_image_mirrors = -1;
        },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        // Starts each change from a freshly loaded table, so the changes do not build on one
        // another.
        ASSERT_EQ(LoadFDT(0), Status::Ok);
        changes[i]();
        ASSERT_EQ(LoadFDT(0), Status::Ok);
        EXPECT_EQ(ListedNames(), held);
        // Slot 2 was zero when the table was stored, so an added entry or a fill pattern must be
        // gone from it.
        EXPECT_EQ(FdtSlot(2)[0], 0) << "the end of the table";
    }
    // A store in between is what the next load gives.
    PutSlot(1, Entry{"c"});
    // Storing replaces the held table, so the load after it must give c where the earlier rounds
    // gave b.
    ASSERT_EQ(StoreFDT(0), Status::Ok);
    ASSERT_EQ(LoadFDT(0), Status::Ok);
    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(AbortBatch());
}

}  // namespace
}  // namespace velk
