// Replacing a directory beside a file of the same name, and directory entries that
// name a block holding the player's own tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exports/player_fixture.h"
#include "media/media_state.h"
#include "tables/fdt.h"
#include "wire/byte_order.h"

namespace velk::test {
namespace {

class ReviewTree : public PlayerTest {
  protected:
    explicit ReviewTree(SimOptions options = {}) : PlayerTest(std::move(options)) {}

    void Put(const std::string& name, std::size_t size, unsigned seed = 1) {
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, Pattern(size, seed)).c_str()), 0)
            << name;
    }
    // Points entry `name` of the root at another block, on flash.
    static void Repoint(const std::string& name, int start) {
        ASSERT_EQ(LoadFDT(0), Status::Ok);
        for (int k = 0; k < ListedCount(); ++k) {
            if (SlotName(k) != name) continue;
            StoreLe16(FdtSlot(k), fdt::kStartBlock, static_cast<std::uint32_t>(start));
            ASSERT_EQ(StoreFDT(0), Status::Ok);
            return;
        }
        FAIL() << "no entry " << name;
    }
    void ExpectKeepIntact() {
        ASSERT_EQ(Read_A_File_From_Flash(nullptr, "keep.bin"), 0);
        EXPECT_EQ(Copied("keep.bin"), Pattern(20000, 3));
    }
};

TEST_F(ReviewTree, ReplacingADirectoryLeavesAFileOfTheSameNameBeforeIt) {
    Put("Music", 5000, 2);
    ASSERT_EQ(Make_Dir_Flash("Music"), 1);  // beside the file, after it
    ASSERT_EQ(Listing(), (std::vector<std::string>{"Music", "Music"}));

    Answers({kYes});
    EXPECT_EQ(Make_Dir_Flash("Music"), 1);
    EXPECT_EQ(asked_.size(), 1u);
    ASSERT_EQ(Listing(), (std::vector<std::string>{"Music", "Music"}));
    const FdtRecord* records = ReadFDT_Flash();
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(records[0].attribute & 0x10, 0);
    EXPECT_EQ(std::int32_t{records[0].size}, 5000);  // a copy: the field is packed
    EXPECT_EQ(records[1].attribute, 0x10);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "Music"), 0);
    EXPECT_EQ(Copied("Music"), Pattern(5000, 2));
}

// Which of the media's own blocks a damaged directory entry names.
enum class Target { FirstFdtBlock, FirstFatBlock, SystemBlock1 };

class OwnBlocks : public ReviewTree, public ::testing::WithParamInterface<Target> {
  protected:
    // 8192-byte blocks, so that the system block spans blocks 0 and 1.
    OwnBlocks() : ReviewTree(SimOptions{{{0xEC, 0xE6}}, {}}) { LeavesDamage(); }
    static int BlockOf(Target t) {
        switch (t) {
            case Target::FirstFdtBlock:
                return Media().fdt_block_list[0];
            case Target::FirstFatBlock:
                return Media().fat_block_list[0];
            case Target::SystemBlock1:
                return 1;
        }
        return 0;
    }
};

TEST_P(OwnBlocks, ADirectoryNamingTheMediasOwnBlocksIsNeverEntered) {
    Put("keep.bin", 20000, 3);
    ASSERT_EQ(Make_Dir_Flash("Z"), 1);
    Read_Flash_Info();
    Repoint("Z", BlockOf(GetParam()));

    EXPECT_EQ(Change_Dir_Flash("Z"), 1);
    EXPECT_EQ(Media().current_dir, 0);
    // Work done after the refused change must land in the root, not over a table.
    EXPECT_EQ(Make_Dir_Flash("after"), 1);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"keep.bin", "Z", "after"}));
    EXPECT_EQ(GetDirSize("Z"), 0);
    ExpectKeepIntact();
}

INSTANTIATE_TEST_SUITE_P(Blocks, OwnBlocks,
                         ::testing::Values(Target::FirstFdtBlock, Target::FirstFatBlock,
                                           Target::SystemBlock1));

}  // namespace
}  // namespace velk::test
