// Reordering a directory in place: only its table is rewritten, every entry keeps its
// chain, and a call that does not name the entries exactly changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exports/player_fixture.h"
#include "fileops/names.h"
#include "media/media_state.h"
#include "tables/fdt.h"

namespace velk::test {
namespace {

class Reorder : public PlayerTest {
  protected:
    // Root: a.mp3 (2 blocks), b.txt, dir (holding x.mp3), c.mp3.
    void SetUp() override {
        PlayerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("a.mp3", Bytes(9000, 1)).c_str()), 0);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("b.txt", Bytes(700, 2)).c_str()), 0);
        ASSERT_EQ(Make_Dir_Flash("dir"), 1);
        ASSERT_EQ(Change_Dir_Flash("dir"), 1);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("x.mp3", Bytes(300, 3)).c_str()), 0);
        Media().current_dir = 0;
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("c.mp3", Bytes(20000, 4)).c_str()), 0);
    }

    static std::vector<unsigned char> Bytes(std::size_t n, unsigned seed) {
        std::vector<unsigned char> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * seed + seed);
        return bytes;
    }

    static int Reorder_(const std::vector<std::string>& names) {
        std::vector<const char*> given;
        for (const std::string& name : names) given.push_back(name.c_str());
        return velk_reorder_directory(given.data(), static_cast<int>(given.size()));
    }

    static std::uint64_t Erases() {
        velk_meter meter{};
        velk_meter_read(&meter);
        return meter.erases;
    }
};

TEST_F(Reorder, MovesOnlyTheTableAndEveryEntryKeepsItsChain) {
    const Entry a = Record("a.mp3");
    const Entry c = Record("c.mp3");
    const Entry dir = Record("dir");
    velk_meter_reset();
    ASSERT_EQ(Reorder_({"c.mp3", "dir", "a.mp3", "b.txt"}), VELK_REORDER_DONE);
    // The root of this player is one table block: one erase, no data block touched.
    EXPECT_EQ(Erases(), 1u);

    Media().current_dir = 0;  // as after a replug: the table comes from the flash
    EXPECT_EQ(Listing(), (std::vector<std::string>{"c.mp3", "dir", "a.mp3", "b.txt"}));
    EXPECT_EQ(Record("a.mp3").start_block, a.start_block);
    EXPECT_EQ(Record("a.mp3").size, a.size);
    EXPECT_EQ(Record("c.mp3").start_block, c.start_block);
    EXPECT_EQ(Record("dir").start_block, dir.start_block);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "c.mp3"), 0);
    EXPECT_EQ(Copied("c.mp3"), Bytes(20000, 4));

    // The subdirectory's table, its ".." included, is as it was.
    ASSERT_EQ(Change_Dir_Flash("dir"), 1);
    EXPECT_EQ(Listing(), (std::vector<std::string>{".", "..", "x.mp3"}));
    EXPECT_EQ(Record("..").start_block, 0);
    EXPECT_EQ(Record(".").start_block, dir.start_block);
}

TEST_F(Reorder, LinkEntriesStayFirstInASubdirectory) {
    ASSERT_EQ(Change_Dir_Flash("dir"), 1);
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("w.mp3", Bytes(100, 5)).c_str()), 0);
    ASSERT_EQ(Reorder_({"w.mp3", "x.mp3"}), VELK_REORDER_DONE);
    EXPECT_EQ(Listing(), (std::vector<std::string>{".", "..", "w.mp3", "x.mp3"}));
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    EXPECT_EQ(Listing().size(), 4u);
}

TEST_F(Reorder, AnythingButEachEntryOnceIsRefusedAndChangesNothing) {
    const std::vector<std::string> before = Listing();
    const struct {
        const char* why;
        std::vector<std::string> names;
    } cases[] = {
        {"one left out", {"c.mp3", "dir", "a.mp3"}},
        {"one named twice", {"c.mp3", "dir", "a.mp3", "a.mp3"}},
        {"one twice, another left out", {"c.mp3", "c.mp3", "a.mp3", "b.txt"}},
        {"an unknown name", {"c.mp3", "dir", "a.mp3", "z.mp3"}},
        {"one too many", {"c.mp3", "dir", "a.mp3", "b.txt", "z.mp3"}},
        {"a name that is only a prefix", {"c.mp3", "dir", "a.mp3", "b"}},
        {"none at all", {}},
        {"a link entry the root lacks", {".", "c.mp3", "dir", "a.mp3", "b.txt"}},
    };
    velk_meter_reset();
    for (const auto& c : cases) {
        EXPECT_EQ(Reorder_(c.names), VELK_REORDER_MISMATCH) << c.why;
        EXPECT_EQ(Listing(), before) << c.why;
    }
    ASSERT_EQ(Change_Dir_Flash("dir"), 1);
    EXPECT_EQ(Reorder_({".", "..", "x.mp3"}), VELK_REORDER_MISMATCH) << "links named";
    EXPECT_EQ(Reorder_({"..", "x.mp3"}), VELK_REORDER_MISMATCH) << "a link named";
    EXPECT_EQ(Erases(), 0u);
}

TEST_F(Reorder, BadArgumentsAreRefused) {
    const char* with_null[] = {"c.mp3", nullptr, "a.mp3", "b.txt"};
    EXPECT_EQ(velk_reorder_directory(nullptr, 1), VELK_REORDER_BAD_ARGUMENT);
    EXPECT_EQ(velk_reorder_directory(with_null, 4), VELK_REORDER_BAD_ARGUMENT);
    EXPECT_EQ(velk_reorder_directory(with_null, -1), VELK_REORDER_BAD_ARGUMENT);
    // An empty directory is named by no names at all.
    ASSERT_EQ(Make_Dir_Flash("empty"), 1);
    ASSERT_EQ(Change_Dir_Flash("empty"), 1);
    EXPECT_EQ(velk_reorder_directory(nullptr, 0), VELK_REORDER_DONE);
}

TEST_F(Reorder, TheOrderThereIsWritesNothing) {
    velk_meter_reset();
    EXPECT_EQ(Reorder_(Listing()), VELK_REORDER_DONE);
    EXPECT_EQ(Erases(), 0u);
}

TEST_F(Reorder, ABatchHoldsTheNewOrderUntilItsCommit) {
    ASSERT_EQ(velk_batch_begin(), VELK_BATCH_STARTED);
    velk_meter_reset();
    ASSERT_EQ(Reorder_({"b.txt", "a.mp3", "c.mp3", "dir"}), VELK_REORDER_DONE);
    // Later operations of the batch see the new order and build on it.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"b.txt", "a.mp3", "c.mp3", "dir"}));
    ASSERT_EQ(Reorder_({"dir", "b.txt", "a.mp3", "c.mp3"}), VELK_REORDER_DONE);
    EXPECT_EQ(Erases(), 0u);
    ASSERT_EQ(velk_batch_commit(), VELK_BATCH_COMMITTED);
    EXPECT_EQ(Erases(), 1u);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"dir", "b.txt", "a.mp3", "c.mp3"}));
}

// A table that holds one name twice (a damaged or foreign player): the name is given as
// often as it is held, and the entries that share it keep their order among themselves.
TEST_F(Reorder, ASharedNameIsNamedAsOftenAsItIsHeld) {
    LeavesDamage();
    ASSERT_EQ(LoadFDT(0), Status::Ok);
    PutSlotName(3, CutName("a.mp3"));  // c.mp3 becomes a second a.mp3
    ASSERT_EQ(StoreFDT(0), Status::Ok);
    const int first = Record("a.mp3").start_block;
    EXPECT_EQ(Reorder_({"a.mp3", "b.txt", "dir"}), VELK_REORDER_MISMATCH);
    ASSERT_EQ(Reorder_({"b.txt", "a.mp3", "dir", "a.mp3"}), VELK_REORDER_DONE);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"b.txt", "a.mp3", "dir", "a.mp3"}));
    EXPECT_EQ(Record("a.mp3").start_block, first);
}

}  // namespace
}  // namespace velk::test
