// Where the tables may lie: never in the system area, which chip 0's block size alone
// decides.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "device/fake_player.h"
#include "media/identify.h"
#include "tables/table_blocks.h"

namespace velk {
namespace {

using test::FakePlayer;

TEST(SystemArea, IsTheBlocksOfChip0ThatTheImageFills) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> chips;
        std::vector<int> system;
        std::vector<int> other;  // blocks of the chips present outside the system area
    };
    const Case cases[] = {
        {"8 KB blocks", {{0xEC, 0xE6}}, {0, 1}, {2, 3, 1023}},
        {"4 MB, 8 KB blocks", {{0x98, 0xE3}}, {0, 1}, {2, 511}},
        {"16 KB blocks", {{0xEC, 0x73}}, {0}, {1, 2, 1023}},
        {"unknown code: the 8 MB fallback", {{0xEC, 0x5A}}, {0, 1}, {2}},
        // Only chip 0 carries the image: the small blocks of chip 1 change nothing.
        {"16 KB then 8 KB", {{0xEC, 0x79}, {0xEC, 0xE6}}, {0}, {1, 0x4000, 0x4001, 0x4002}},
        {"8 KB then 16 KB", {{0xEC, 0xE6}, {0xEC, 0x79}}, {0, 1}, {2, 0x4000, 0x4001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlayer player(c.chips);
        ASSERT_EQ(Read_Flash_Card_Id(), 1);
        for (const int block : c.system) {
            EXPECT_TRUE(IsSystemArea(block)) << block;
            EXPECT_FALSE(IsTableBlock(block)) << block;
        }
        for (const int block : c.other) {
            EXPECT_FALSE(IsSystemArea(block)) << block;
            EXPECT_TRUE(IsTableBlock(block)) << block;
        }
        EXPECT_FALSE(IsSystemArea(-1));
    }
}

TEST(SystemArea, WithoutAnIdentifiedChip0ItIsBlock0Alone) {
    FakePlayer player(std::vector<std::pair<std::uint8_t, std::uint8_t>>{});
    EXPECT_EQ(Read_Flash_Card_Id(), -1);
    EXPECT_TRUE(IsSystemArea(0));
    EXPECT_FALSE(IsSystemArea(1));
    EXPECT_FALSE(IsTableBlock(1)) << "no chip is present to hold a table";
}

}  // namespace
}  // namespace velk
