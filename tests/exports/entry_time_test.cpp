// Setting an entry's time: what a reader sees after it (2-second steps, the same figure
// after the table is loaded again), what is refused, and that only the directory table
// changes, and then only when the stamp does.
#include <gtest/gtest.h>

#include <string>

#include "exports/player_fixture.h"
#include "media/media_state.h"

namespace velk::test {
namespace {

class EntryTime : public PlayerTest {
  protected:
    void SetUp() override {
        PlayerTest::SetUp();
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("song.mp3", Pattern(20000, 3)).c_str()), 0);
        ASSERT_EQ(Make_Dir_Flash("Album"), 1);
    }
    static long long TimeOf(const std::string& name) {
        velk_entry e{};
        EXPECT_EQ(velk_entry_info(name.c_str(), &e), 1) << name;
        return e.write_time;
    }
    static velk_meter Meter() {
        velk_meter m{};
        velk_meter_read(&m);
        return m;
    }
};

// 2021-06-15 12:34:56 UTC; the tests run with TZ=UTC0, so local time is UTC.
constexpr long long kEven = 1623760496;

TEST_F(EntryTime, StoresTheTimeInTwoSecondSteps) {
    struct Case {
        const char* name;
        long long set;
        long long reads;
    };
    const Case cases[] = {
        {"song.mp3", kEven, kEven},
        {"song.mp3", kEven + 1, kEven},      // an odd second goes down
        {"song.mp3", 315532800, 315532800},  // 1980-01-01 00:00:00, the first the table holds
        {"Album", kEven + 3, kEven + 2},     // a directory's entry too
        {"song.mp3", 2147483646, 2147483646},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " @" + std::to_string(c.set));
        ASSERT_EQ(velk_set_entry_time(c.name, c.set), VELK_TIME_SET);
        EXPECT_EQ(TimeOf(c.name), c.reads);
        // Loaded again from the flash: the stamp was stored, not only kept in memory.
        ASSERT_EQ(hCloseDevice(), 1);
        ASSERT_EQ(hOpenDevice(), 1);
        ASSERT_GE(Read_Flash_Info(), 1);
        EXPECT_EQ(TimeOf(c.name), c.reads);
    }
    // The file's contents and place are untouched.
    EXPECT_EQ(Record("song.mp3").size, 20000);
}

TEST_F(EntryTime, ActsOnTheCurrentDirectory) {
    Change_Dir_Flash("Album");
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("inner.txt", Pattern(100, 5)).c_str()), 0);
    EXPECT_EQ(velk_set_entry_time("song.mp3", kEven), VELK_TIME_NO_ENTRY);
    ASSERT_EQ(velk_set_entry_time("inner.txt", kEven), VELK_TIME_SET);
    EXPECT_EQ(TimeOf("inner.txt"), kEven);
    Change_Dir_Flash("..");
    EXPECT_NE(TimeOf("song.mp3"), kEven);
}

TEST_F(EntryTime, RefusesWhatItCannotSetAndChangesNothing) {
    struct Case {
        const char* name;
        long long set;
        int result;
    };
    const Case cases[] = {
        {"missing.mp3", kEven, VELK_TIME_NO_ENTRY},
        {"song.mp", kEven, VELK_TIME_NO_ENTRY},  // names are compared whole
        {"", kEven, VELK_TIME_BAD_ARGUMENT},
        {".", kEven, VELK_TIME_BAD_ARGUMENT},
        {"..", kEven, VELK_TIME_BAD_ARGUMENT},
        {"song.mp3", 315532799, VELK_TIME_BAD_ARGUMENT},  // 1979-12-31 23:59:59
        {"song.mp3", -1, VELK_TIME_BAD_ARGUMENT},
        {"song.mp3", 4354819200LL, VELK_TIME_BAD_ARGUMENT},  // 2108-01-01
    };
    const long long before = TimeOf("song.mp3");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "' @" + std::to_string(c.set));
        const velk_meter m0 = Meter();
        EXPECT_EQ(velk_set_entry_time(c.name, c.set), c.result);
        const velk_meter m1 = Meter();
        EXPECT_EQ(m1.erases, m0.erases);
        EXPECT_EQ(m1.page_programs, m0.page_programs);
    }
    EXPECT_EQ(velk_set_entry_time(nullptr, kEven), VELK_TIME_BAD_ARGUMENT);
    EXPECT_EQ(TimeOf("song.mp3"), before);
}

TEST_F(EntryTime, StoresOnlyTheDirectoryTableAndOnlyWhenTheStampChanges) {
    ASSERT_EQ(velk_set_entry_time("song.mp3", kEven), VELK_TIME_SET);
    const int free_before = check_Flash_fat_space();

    // The same stamp again, and a second within the same 2-second step: nothing stored.
    const velk_meter m0 = Meter();
    EXPECT_EQ(velk_set_entry_time("song.mp3", kEven), VELK_TIME_SET);
    EXPECT_EQ(velk_set_entry_time("song.mp3", kEven + 1), VELK_TIME_SET);
    const velk_meter m1 = Meter();
    EXPECT_EQ(m1.erases, m0.erases);
    EXPECT_EQ(m1.page_programs, m0.page_programs);

    // A new stamp: each block of the root's table erased and written again, and nothing
    // else (the allocation table and the system block stay).
    ASSERT_EQ(velk_set_entry_time("song.mp3", kEven + 2), VELK_TIME_SET);
    const velk_meter m2 = Meter();
    const auto table_blocks = static_cast<unsigned long long>(Media().fdt_block_count);
    EXPECT_EQ(m2.erases - m1.erases, table_blocks);
    EXPECT_EQ(m2.page_programs - m1.page_programs,
              table_blocks * static_cast<unsigned long long>(Media().chips[0].pages_per_block));
    EXPECT_EQ(check_Flash_fat_space(), free_before);
}

TEST_F(EntryTime, InsideABatchIsHeldForTheCommit) {
    const long long before = TimeOf("song.mp3");
    ASSERT_EQ(velk_batch_begin(), VELK_BATCH_STARTED);
    const velk_meter m0 = Meter();
    ASSERT_EQ(velk_set_entry_time("song.mp3", kEven), VELK_TIME_SET);
    EXPECT_EQ(TimeOf("song.mp3"), kEven);  // the batch sees its own change
    EXPECT_EQ(Meter().erases, m0.erases);
    ASSERT_EQ(velk_batch_abort(), VELK_BATCH_ABORTED);
    EXPECT_EQ(TimeOf("song.mp3"), before);

    ASSERT_EQ(velk_batch_begin(), VELK_BATCH_STARTED);
    ASSERT_EQ(velk_set_entry_time("song.mp3", kEven), VELK_TIME_SET);
    ASSERT_EQ(velk_set_entry_time("Album", kEven), VELK_TIME_SET);
    ASSERT_EQ(velk_batch_commit(), VELK_BATCH_COMMITTED);
    EXPECT_EQ(TimeOf("song.mp3"), kEven);
    EXPECT_EQ(TimeOf("Album"), kEven);
}

}  // namespace
}  // namespace velk::test
