// Moving entries between directories with velk_move_entry: only the two tables change,
// a moved directory's ".." follows it, and every refusal leaves both tables as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exports/player_fixture.h"
#include "media/media_state.h"
#include "sim/nand.h"

namespace velk::test {
namespace {

// Each test builds a small tree on a new player, calls velk_move_entry and then walks the tree to
// see what changed. The entry to move is looked up by name in the current directory, while the
// target is given by its start block, with 0 for the root. DirBlock, Record and Listing read the
// current directory too, so a block number has to be noted while the parent of that directory is
// current. After each test the fixture's teardown also checks the whole file system.
class Move : public PlayerTest {
  protected:
    void Put(const std::string& name, std::size_t size, unsigned seed = 1) {
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, Pattern(size, seed)).c_str()), 0)
            << name;
    }
    // The start block of directory name of the current directory.
    static int DirBlock(const std::string& name) { return Record(name).start_block; }
    // Listings of the root and of the directories named, from the root.
    static std::vector<std::vector<std::string>> Tree(const std::vector<std::string>& dirs) {
        // Has to start in the root: the first listing is taken wherever the current directory is,
        // and the ".." after each name leads back there for the next one.
        std::vector<std::vector<std::string>> tree{Listing()};
        for (const std::string& d : dirs) {
            Change_Dir_Flash(d.c_str());
            tree.push_back(Listing());
            Change_Dir_Flash("..");
        }
        return tree;
    }
    // Counts on chip 0 only, so block has to be a block number of that chip.
    std::uint32_t Erases(int block) const { return sim_->player().nand().EraseCount(0, block); }
};

TEST_F(Move, AFileChangesTablesOnlyAndKeepsItsFields) {
    ASSERT_EQ(Make_Dir_Flash("D"), 1);
    Put("song.mp3", 40000, 7);
    const int dir = DirBlock("D");
    const Entry song = Record("song.mp3");
    std::vector<std::uint32_t> data_erases;
    // With 16 KB blocks, 40000 bytes fill two blocks and part of a third. The loop takes them as
    // consecutive, as on a freshly formatted player.
    for (int b = song.start_block; b < song.start_block + 3; ++b) data_erases.push_back(Erases(b));

    ASSERT_EQ(velk_move_entry("song.mp3", dir, nullptr), VELK_MOVED);
    EXPECT_EQ(Listing(), std::vector<std::string>{"D"});
    ASSERT_EQ(Change_Dir_Flash("D"), 1);
    EXPECT_EQ(Listing(), (std::vector<std::string>{".", "..", "song.mp3"}));
    const Entry moved = Record("song.mp3");
    EXPECT_EQ(moved.start_block, song.start_block);
    EXPECT_EQ(moved.size, song.size);
    EXPECT_EQ(moved.attribute, song.attribute);
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(Erases(song.start_block + b), data_erases[static_cast<std::size_t>(b)])
            << "data block " << song.start_block + b << " was erased";
    }
    // The read-back lands in the host's current folder. The source lies below "in", so Copied
    // cannot pick up the original by mistake.
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "song.mp3"), 0);
    EXPECT_EQ(Copied("song.mp3"), Pattern(40000, 7));
}

TEST_F(Move, KeepsTheDateAndTime) {
    ASSERT_EQ(Make_Dir_Flash("D"), 1);
    Put("a.mp3", 100);
    const int dir = DirBlock("D");
    // Record does not carry the write time, so the raw records are searched. The -1 stays if no
    // name matches, which the EXPECT_NE below catches.
    std::int32_t when = -1;
    for (int k = 0; k < GetFDTNum_Flash(); ++k) {
        if (NameOf(ReadFDT_Flash()[k]) == "a.mp3") when = ReadFDT_Flash()[k].write_time;
    }
    ASSERT_EQ(velk_move_entry("a.mp3", dir, "b.mp3"), VELK_MOVED);
    ASSERT_EQ(Change_Dir_Flash("D"), 1);
    // Index 2 is the first entry after "." and "..".
    const std::int32_t moved = ReadFDT_Flash()[2].write_time;  // out of the packed record
    EXPECT_NE(when, -1);
    EXPECT_EQ(moved, when);
    EXPECT_EQ(NameOf(ReadFDT_Flash()[2]), "b.mp3");
}

TEST_F(Move, ADirectoryTakesItsTreeAndItsParentLinkAlong) {
    ASSERT_EQ(Make_Dir_Flash("A"), 1);
    ASSERT_EQ(Make_Dir_Flash("B"), 1);
    const int b = DirBlock("B");
    ASSERT_EQ(Change_Dir_Flash("A"), 1);
    ASSERT_EQ(Make_Dir_Flash("S"), 1);
    const int s = DirBlock("S");
    ASSERT_EQ(Change_Dir_Flash("S"), 1);
    Put("deep.mp3", 5000, 3);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);

    // From inside A, S goes to B, a sibling of A.
    ASSERT_EQ(velk_move_entry("S", b, "T"), VELK_MOVED);
    EXPECT_EQ(Listing(), (std::vector<std::string>{".", ".."}));
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    ASSERT_EQ(Change_Dir_Flash("B"), 1);
    // The new name comes with the old start block: the directory's own table stayed where it was.
    EXPECT_EQ(Record("T").start_block, s);
    ASSERT_EQ(Change_Dir_Flash("T"), 1);
    EXPECT_EQ(velk_current_directory(), s);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "deep.mp3"), 0);
    EXPECT_EQ(Copied("deep.mp3"), Pattern(5000, 3));
    // This step follows the parent link stored in T, so it ends in B only if the move rewrote that
    // link.
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    EXPECT_EQ(velk_current_directory(), b) << "the moved directory's '..' still names A";

    // And up to the root: its ".." names the root.
    ASSERT_EQ(velk_move_entry("T", 0, nullptr), VELK_MOVED);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"A", "B", "T"}));
    ASSERT_EQ(Change_Dir_Flash("T"), 1);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    EXPECT_EQ(velk_current_directory(), 0);
}

TEST_F(Move, RefusalsLeaveBothTablesAsTheyWere) {
    ASSERT_EQ(Make_Dir_Flash("A"), 1);
    ASSERT_EQ(Make_Dir_Flash("B"), 1);
    Put("f.mp3", 100);
    const int a = DirBlock("A");
    const int b = DirBlock("B");
    const int file_block = Record("f.mp3").start_block;
    ASSERT_EQ(Change_Dir_Flash("A"), 1);
    ASSERT_EQ(Make_Dir_Flash("C"), 1);
    const int c = DirBlock("C");
    Put("f.mp3", 50, 2);  // a clash for the root's f.mp3 in A
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    // Taken once the setup is complete and the root is current again; each case below is compared
    // with it.
    const auto tree = Tree({"A", "B"});

    struct Case {
        const char* name;
        int to;
        const char* new_name;
        int result;
    };
    // For example, B into A as "C" clashes with the subdirectory C, though A holds no "B". 0x10000
    // cut to 16 bits would be 0, the root, so it has to be refused at full width.
    const Case cases[] = {
        {"A", a, nullptr, VELK_MOVE_INTO_ITSELF},
        {"A", c, nullptr, VELK_MOVE_INTO_ITSELF},
        {"f.mp3", a, nullptr, VELK_MOVE_NAME_TAKEN},
        {"B", a, "C", VELK_MOVE_NAME_TAKEN},
        {"missing", b, nullptr, VELK_MOVE_NOT_FOUND},
        {"f.mp3", file_block, nullptr, VELK_MOVE_NOT_FOUND},  // a file is no directory
        {"f.mp3", -1, nullptr, VELK_MOVE_NOT_FOUND},
        {"f.mp3", 0x10000, nullptr, VELK_MOVE_NOT_FOUND},
        {"", b, nullptr, VELK_MOVE_BAD_NAME},
        {nullptr, b, nullptr, VELK_MOVE_BAD_NAME},
        {"..", b, nullptr, VELK_MOVE_BAD_NAME},
        {"f.mp3", b, ".", VELK_MOVE_BAD_NAME},
        {"f.mp3", b, "\x05x", VELK_MOVE_BAD_NAME},
        {"f.mp3", 0, "A", VELK_MOVE_NAME_TAKEN},  // the same directory: a rename
    };
    // The cases share one player without a reset, so each relies on the refusals before it having
    // changed nothing.
    for (const Case& k : cases) {
        EXPECT_EQ(velk_move_entry(k.name, k.to, k.new_name), k.result)
            << (k.name ? k.name : "(null)") << " -> " << k.to;
        // Checked before Tree, which lists from the current directory.
        EXPECT_EQ(velk_current_directory(), 0);
        EXPECT_EQ(Tree({"A", "B"}), tree) << (k.name ? k.name : "(null)") << " -> " << k.to;
    }
}

TEST_F(Move, AFullTargetRefusesAndKeepsTheEntry) {
    ASSERT_EQ(Make_Dir_Flash("Full"), 1);
    const int full = DirBlock("Full");
    ASSERT_EQ(Change_Dir_Flash("Full"), 1);
    // At 32 pages per block this is 32 * 512 / 128 - 2 = 126 files, which with "." and ".." make
    // 128 entries.
    const int room = Media().chips[0].pages_per_block * 512 / 128 - 2;
    for (int i = 0; i < room; ++i) Put("e" + std::to_string(i), 0);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    Put("one.mp3", 10);
    EXPECT_EQ(velk_move_entry("one.mp3", full, nullptr), VELK_MOVE_NO_SLOT);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"Full", "one.mp3"}));
}

TEST_F(Move, MovesInABatchSeeEachOtherAndLandAtTheCommit) {
    ASSERT_EQ(Make_Dir_Flash("A"), 1);
    ASSERT_EQ(Make_Dir_Flash("B"), 1);
    Put("x.mp3", 100);
    const int a = DirBlock("A");
    const int b = DirBlock("B");
    ASSERT_EQ(velk_batch_begin(), VELK_BATCH_STARTED);
    ASSERT_EQ(velk_move_entry("x.mp3", a, nullptr), VELK_MOVED);
    // A already holds x.mp3 within the batch, so this move has to carry it along: the result is
    // B/A/x.mp3.
    ASSERT_EQ(velk_move_entry("A", b, nullptr), VELK_MOVED);
    ASSERT_EQ(velk_batch_commit(), VELK_BATCH_COMMITTED);
    EXPECT_EQ(Listing(), std::vector<std::string>{"B"});
    ASSERT_EQ(Change_Dir_Flash("B"), 1);
    ASSERT_EQ(Change_Dir_Flash("A"), 1);
    EXPECT_EQ(Listing(), (std::vector<std::string>{".", "..", "x.mp3"}));
    // A's parent link was changed inside the batch as well, and has to name B after the commit.
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    EXPECT_EQ(velk_current_directory(), b);
}

}  // namespace
}  // namespace velk::test
