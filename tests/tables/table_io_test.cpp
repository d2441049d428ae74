// The load and store loop of both tables when a transfer fails: a store stops at the
// failed step and sends nothing after it, a load hands back nothing it read in part.
#include "tables/table_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "device/fake_player.h"
#include "flash_steps.h"
#include "hand_media.h"
#include "media/bitmap.h"
#include "media/media_state.h"
#include "tables/fat.h"
#include "tables/fdt.h"
#include "wire/byte_order.h"

namespace velk {
namespace {

using test::FakePlayer;

struct Table {
    const char* name;
    Status (*store)();
    Status (*load)();
    int first_block;  // of the table on the hand-made 64 MB media
    int second_block;
};

// 64 MB: the root in blocks 1 to 4, the allocation table in blocks 5 and 6.
const Table kTables[] = {
    {"directory", [] { return StoreFDT(0); }, [] { return LoadFDT(0); }, 1, 2},
    {"allocation", [] { return StoreFat(); }, [] { return LoadFat(); }, 5, 6},
};

// Transfers of a block store: its erase, its write setup, then 32 pages.
struct StoreFault {
    const char* what;
    int transfer;  // counted from the first of the store
    Status status;
    std::vector<std::string> steps;  // with A the table's first block, B its second
};

std::vector<std::string> Named(const std::vector<std::string>& steps, const Table& t) {
    std::vector<std::string> out;
    for (std::string s : steps) {
        for (const auto& [mark, block] : {std::pair{'A', t.first_block}, {'B', t.second_block}}) {
            const auto at = s.find(mark);
            if (at != std::string::npos) s.replace(at, 1, test::Hex4(block));
        }
        out.push_back(s);
    }
    return out;
}

TEST(TableStore, StopsAtTheFailedStepAndSendsNothingAfterIt) {
    const StoreFault faults[] = {
        {"erase refused", 0, Status::TokenRefused, {"erase A"}},
        {"write setup refused", 1, Status::TokenRefused, {"erase A", "pause", "write A"}},
        {"fourth page lost", 5, Status::TransferFailed, {"erase A", "pause", "write A 4"}},
        {"second block's erase refused",
         34,
         Status::TokenRefused,
         {"erase A", "pause", "write A 32", "pause", "erase B"}},
    };
    for (const Table& table : kTables) {
        for (const StoreFault& f : faults) {
            SCOPED_TRACE(std::string(table.name) + ", " + f.what);
            FakePlayer player({{0xEC, 0x76}});
            test::FormatByHand();
            player->ClearEvents();
            player->fail_transfers = {player->transfers + static_cast<std::size_t>(f.transfer)};
            EXPECT_EQ(table.store(), f.status);
            EXPECT_EQ(test::FlashSteps(player.state()), Named(f.steps, table));
        }
    }
}

// Read-id token and reply, then a read token and its data for each page.
TEST(TableLoad, APageThatDoesNotArriveFailsTheLoadAndLeavesNothingOfIt) {
    for (const Table& table : kTables) {
        SCOPED_TRACE(table.name);
        FakePlayer player({{0xEC, 0x76}});
        test::FormatByHand();
        std::strcpy(Media().fdt_records[0].name, "stale");
        player->ClearEvents();
        const std::size_t third_page_data = 2 + 2 * 2 + 1;
        player->fail_transfers = {player->transfers + third_page_data};

        EXPECT_EQ(table.load(), Status::TransferFailed);
        const auto& image = std::string(table.name) == "directory"
                                ? std::span<const std::uint8_t>(Media().fdt_image)
                                : std::span<const std::uint8_t>(Media().fat_image);
        EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](auto b) { return b == 0; }));
        if (std::string(table.name) == "directory") {
            EXPECT_EQ(Media().fdt_records[0].name[0], 0) << "no record from a table read in part";
        }
        const auto ids = std::count_if(player->events.begin(), player->events.end(),
                                       [](const test::LinkEvent& e) { return e.IsToken(2); });
        EXPECT_EQ(ids, 1) << "the second block is not read";
    }
}

// Each block erased before a release gives it back: one whose erase fails stays in use,
// with the rest of the chain and its slot.
TEST(ReleaseChainFailure, StopsAtTheBlockWhoseEraseFails) {
    FakePlayer player({{0xEC, 0x73}});
    test::FormatByHand();
    const auto entry = FatSlot(0);
    entry[fat::kKind] = fat::kKindOther;
    StoreLe16(entry, fat::kRuns, 0x0010);
    entry[fat::kRuns + 2] = 3;
    StoreLe16(entry, fat::kRuns + 3, fat::kEndMark);
    for (const int b : {0x0010, 0x0011, 0x0012}) MarkBlock(b, 1);
    Media().fdt_records[0].start_block = 0x0010;
    player->ClearEvents();
    player->fail_transfers = {player->transfers + 1};

    EXPECT_EQ(ReleaseChain(0), Status::TokenRefused);
    EXPECT_EQ(test::FlashSteps(player.state()),
              (std::vector<std::string>{"erase 0x0010", "erase 0x0011"}));
    EXPECT_FALSE(test::MarkedInMemory(0x0010));
    EXPECT_TRUE(test::MarkedInMemory(0x0011));
    EXPECT_TRUE(test::MarkedInMemory(0x0012));
    EXPECT_EQ(FatSlot(0)[fat::kKind], fat::kKindOther) << "the slot stays";
}

}  // namespace
}  // namespace velk
