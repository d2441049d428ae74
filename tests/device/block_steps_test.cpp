// The library's checked block steps against the raw commands: the raw block write keeps
// its contract (every page sent, nothing reported), the checked one stops at the first
// failed transfer, since every page after a lost one would land a page early.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "device/link.h"
#include "device/primitives.h"
#include "fake_player.h"
#include "media/identify.h"

namespace velk {
namespace {

using test::FakePlayer;
using test::LinkEvent;

std::size_t DataPages(const std::vector<LinkEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind == LinkEvent::Kind::Write && e.pipe == kPipeDataOut;
    return n;
}

struct WriteFault {
    const char* what;
    std::size_t transfer;  // 0 the write setup, 1 + i page i
    Status status;
    std::size_t pages_sent;  // the failed one included
};

TEST(CheckedBlockWrite, StopsAtTheFirstFailedTransferWhereTheRawOneGoesOn) {
    const WriteFault faults[] = {
        {"write setup refused", 0, Status::TokenRefused, 0},
        {"page 3 refused", 4, Status::TransferFailed, 4},
        {"last page refused", 32, Status::TransferFailed, 32},
    };
    const std::vector<std::uint8_t> data(16384, 0x5A);
    for (const WriteFault& f : faults) {
        SCOPED_TRACE(f.what);
        {
            FakePlayer player({{0xEC, 0x79}});
            ASSERT_EQ(Read_Flash_Card_Id(), 1);
            player->ClearEvents();
            player->fail_transfers = {player->transfers + f.transfer};
            EXPECT_EQ(WriteBlock(3, data.data()), f.status);
            EXPECT_EQ(DataPages(player->events), f.pages_sent);
        }
        {
            FakePlayer player({{0xEC, 0x79}});
            ASSERT_EQ(Read_Flash_Card_Id(), 1);
            player->ClearEvents();
            player->fail_transfers = {player->transfers + f.transfer};
            EXPECT_EQ(FlashBlockWrite(3, data.data()), 32);
            EXPECT_EQ(DataPages(player->events), 32u);
        }
    }
}

TEST(CheckedBlockWrite, RewritesAfterTheEraseOnlyWhenTheEraseWasTaken) {
    FakePlayer player({{0xEC, 0x79}});
    ASSERT_EQ(Read_Flash_Card_Id(), 1);
    const std::vector<std::uint8_t> data(16384, 0x11);
    player->ClearEvents();
    player->fail_transfers = {player->transfers};
    EXPECT_EQ(RewriteBlock(7, data.data()), Status::TokenRefused);
    ASSERT_EQ(player->events.size(), 1u) << "no pause and no write after a refused erase";

    player->ClearEvents();
    EXPECT_EQ(RewriteBlock(7, data.data()), Status::Ok);
    ASSERT_EQ(player->events.size(), 1u + 1u + 1u + 32u + 1u);
    EXPECT_EQ(player->events[1].kind, LinkEvent::Kind::Sleep);
    EXPECT_EQ(player->events.back().kind, LinkEvent::Kind::Sleep);
}

TEST(CheckedBlockRead, ReadsEveryPageAndReportsTheFirstFailure) {
    struct Case {
        const char* what;
        std::size_t transfer;  // 0, 1 the read id; then a token and a reply a page
        Status status;
    };
    const Case cases[] = {
        {"no answer to the identification", 1, Status::NoChips},
        {"a page token refused", 2 + 2 * 5, Status::TokenRefused},
        {"a page reply lost", 3 + 2 * 5, Status::TransferFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayer player({{0xEC, 0x75}});
        ASSERT_EQ(Read_Flash_Card_Id(), 1);
        player->ClearEvents();
        player->fail_transfers = {player->transfers + c.transfer};
        std::vector<std::uint8_t> dest(16384, 0xCC);
        EXPECT_EQ(FlashBlockRead(9, dest.data()), c.status);
        EXPECT_EQ(player->Tokens().size(), 1u + 32u) << "the same traffic as a sound read";
    }
}

}  // namespace
}  // namespace velk
