// Simulated players kept in image files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "platform/attach.h"
#include "platform/platform.h"
#include "platform/usb.h"
#include "sim/image_layout.h"
#include "support/in_child.h"
#include "support/temp_dir.h"
#include "wire_helpers.h"

namespace velk::sim {
namespace {

using namespace testing;
using test::InChild;

// Creates players in image files and checks that what one holder writes is there for the next, in
// this process or a child. A test builds a configuration, creates the image at the fixture's path,
// opens it, works on it through the wire helpers and lets it go before another holder may open it.
// Other tests measure the disk an image takes, damage its header, or go through the platform
// calls, where an attached image answers behind a link. Child processes report by number, 0
// meaning that their checks held.
PlayerConfig Chips(std::vector<ChipId> chips, std::vector<std::uint16_t> bad = {}) {
    PlayerConfig config;
    config.chips = std::move(chips);
    config.bad_blocks = std::move(bad);
    return config;
}

// Measures the space allocated to the file, not its length, so holes add nothing. On Linux
// st_blocks counts units of 512 bytes whatever block size the file system uses. The result is -1
// when stat fails.
long long DiskBytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_blocks) * 512;
}

struct ImageCase : ::testing::Test {
    // Must stay declared before path, whose initializer calls dir.File: members are initialized in
    // order of declaration.
    test::TempDir dir;
    std::string path = dir.File("player.img");
};

TEST_F(ImageCase, DataBadBlocksAndWearSurviveANewProcess) {
    std::string error;
    // In a block address 0x4000 selects chip 1, so 0x4009 is block 9 of chip 1, and 12 is block 12
    // of chip 0. The list goes in unsorted and the child expects it back in ascending order.
    ASSERT_TRUE(Player::CreateImage(path, Chips({{0xEC, 0x75}, {0x98, 0xE6}}, {0x4009, 12}), error))
        << error;
    {
        // The enclosing scope destroys this player before the child starts; an image still held
        // here would be refused there as busy.
        auto player = Player::OpenImage(path, error);
        ASSERT_NE(player, nullptr) << error;
        // A block of chip 1 has 16 pages of 512 bytes, so 8192 bytes fill it and block 3 starts at
        // page 3 * 16 = 48. Chip 0 has 32 pages to a block, hence 16384 bytes and page 5 * 32
        // below.
        ASSERT_TRUE(WriteBlock(*player, MakeBlockAddress(1, 3), Pattern(8192, 1)));
        ASSERT_TRUE(WriteBlock(*player, 5, Pattern(16384, 2)));
        ASSERT_TRUE(Send(*player, Token(opcode::kErase, 5, 0)));
        ASSERT_TRUE(WriteBlock(*player, 5, Pattern(16384, 3)));
        ASSERT_TRUE(WriteBlock(*player, 5, Pattern(16384, 3)));  // a second program: 32 violations
    }
    // Each check returns its own number, so a failing status tells which one it was.
    const int status = InChild([&] {
        std::string e;
        auto player = Player::OpenImage(path, e);
        if (!player) return 1;
        if (ReadPages(*player, 1, 3 * 16, 8192) != Pattern(8192, 1)) return 2;
        if (ReadPages(*player, 0, 5 * 32, 16384) != Pattern(16384, 3)) return 3;
        // Block 5 was erased once and programmed three times: programs do not add to the erase
        // count, and its neighbour stays at 0.
        if (player->nand().EraseCount(0, 5) != 1 || player->nand().EraseCount(0, 4) != 0) return 4;
        if (player->nand().bad_blocks() != std::vector<std::uint16_t>{12, 0x4009}) return 5;
        if (player->nand().violations() != 32) return 6;
        const auto id = Reply(*player, opcode::kReadId);
        if (id[0] != 2 || id[1] != 0xEC || id[2] != 0x75 || id[3] != 0x98 || id[4] != 0xE6)
            return 7;
        // A write here must be seen by the parent afterwards.
        return WriteBlock(*player, MakeBlockAddress(1, 4), Pattern(8192, 4)) ? 0 : 8;
    });
    EXPECT_EQ(status, 0);
    auto player = Player::OpenImage(path, error);
    ASSERT_NE(player, nullptr) << error;
    EXPECT_EQ(ReadPages(*player, 1, 4 * 16, 8192), Pattern(8192, 4));
}

TEST_F(ImageCase, AnEmptyLargestPlayerCostsAlmostNoDiskAndOpensAtOnce) {
    std::string error;
    const std::vector<ChipId> four(4, ChipId{0xEC, 0x79});
    ASSERT_TRUE(Player::CreateImage(path, Chips(four), error)) << error;
    // Four chips of 8192 blocks, each block 32 * 512 bytes, make 4 * 128 MiB = 512 MiB of file
    // length, while less than 1 MiB may be allocated.
    EXPECT_GE(std::filesystem::file_size(path), 512ull << 20);
    EXPECT_LT(DiskBytes(path), 1 << 20);

    auto player = Player::OpenImage(path, error);
    ASSERT_NE(player, nullptr) << error;
    // This is the last page of the last chip. Neither reading it nor gathering the statistics may
    // turn holes into allocated blocks, which the second disk check verifies.
    const auto first = ReadPages(*player, 3, 8192 * 32 - 1, 512);
    EXPECT_EQ(first, std::vector<std::uint8_t>(512, 0xFF));
    const PlayerStats stats = player->Stats();  // reads every erase count
    EXPECT_EQ(stats.chips.size(), 4u);
    EXPECT_LT(DiskBytes(path), 1 << 20);
}

TEST_F(ImageCase, ErasingGivesTheDiskBack) {
    std::string error;
    ASSERT_TRUE(Player::CreateImage(path, Chips({{0xEC, 0x76}}), error)) << error;
    auto player = Player::OpenImage(path, error);
    ASSERT_NE(player, nullptr);
    for (std::uint16_t b = 1; b <= 64; ++b) ASSERT_TRUE(WriteBlock(*player, b, Pattern(16384, 7)));
    const long long written = DiskBytes(path);
    EXPECT_GE(written, 1 << 20);
    for (std::uint16_t b = 1; b <= 64; ++b) ASSERT_TRUE(Send(*player, Token(opcode::kErase, b, 0)));
    // The 64 blocks hold 64 * 16 KiB = 1 MiB. More than 768 KiB must come back; the rest is slack
    // for whatever stays allocated.
    EXPECT_LT(DiskBytes(path), written - (768 << 10));
    EXPECT_EQ(ReadPages(*player, 0, 32, 16384), std::vector<std::uint8_t>(16384, 0xFF));
}

TEST_F(ImageCase, OneHolderAtATime) {
    std::string error;
    ASSERT_TRUE(Player::CreateImage(path, Chips({{0xEC, 0x73}}), error)) << error;
    auto holder = Player::OpenImage(path, error);
    ASSERT_NE(holder, nullptr);
    // The second open must fail even in the process that already holds the image. A lock owned by
    // the process as a whole, such as a classic fcntl record lock, would let it through.
    EXPECT_EQ(Player::OpenImage(path, error), nullptr);
    EXPECT_NE(error.find("player busy"), std::string::npos) << error;
    EXPECT_EQ(InChild([&] {
                  std::string e;
                  return Player::OpenImage(path, e) == nullptr &&
                                 e.find("player busy") != std::string::npos
                             ? 0
                             : 1;
              }),
              0);
    PlayerStats stats;
    EXPECT_TRUE(Player::ReadImageStats(path, stats, error))
        << "figures can be read while it is held";
    // Destroying the player is what releases the image; there is no separate close call.
    holder.reset();
    EXPECT_NE(Player::OpenImage(path, error), nullptr) << error;
}

TEST_F(ImageCase, WhatIsNotAGoodImageIsRefusedWithAReason) {
    std::string error;
    ASSERT_TRUE(Player::CreateImage(path, Chips({{0xEC, 0xE3}}, {3}), error));
    std::vector<char> good(4096);
    std::ifstream(path, std::ios::binary).read(good.data(), 4096);

    struct Case {
        const char* what;
        std::size_t at;
        std::vector<std::uint8_t> bytes;
        std::uintmax_t size = 0;  // truncate to this when not 0
    };
    // Each case overwrites a few header bytes at one offset, low byte first: {0x00, 0x02} at 64
    // makes the bad block 0x0200 = 512, past the chip's end. The last two cases also shorten the
    // file, to 1 MiB and to 2000 bytes.
    const std::vector<Case> cases = {
        {"magic", 0, {'X'}},
        {"version", 8, {2}},
        {"chip count 0", 12, {0}},
        {"chip count 255", 12, {255}},
        {"bad-block count past the table", 24, {0xFF, 0xFF}},
        {"bad block past the chip", 64, {0x00, 0x02}},
        {"a device code that changes the geometry", 17, {0x79}},
        {"data offset", 44, {0x00, 0x00, 0x01}},
        {"shorter than its chips", 0, {'v'}, 1 << 20},
        {"header only half there", 0, {'v'}, 2000},
    };
    for (const Case& c : cases) {
        // A fresh image for each case keeps the damage from adding up. The old file has to go
        // first, since creating over an existing one is refused.
        std::filesystem::remove(path);
        ASSERT_TRUE(Player::CreateImage(path, Chips({{0xEC, 0xE3}}, {3}), error));
        {
            // Opening for both in and out keeps the existing contents; out alone would empty the
            // file and each case would fail for the wrong reason.
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(static_cast<std::streamoff>(c.at));
            f.write(reinterpret_cast<const char*>(c.bytes.data()),
                    static_cast<std::streamsize>(c.bytes.size()));
        }
        if (c.size) std::filesystem::resize_file(path, c.size);
        // Cleared so that a reason found below comes from this open and not from an earlier case.
        error.clear();
        EXPECT_EQ(Player::OpenImage(path, error), nullptr) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        PlayerStats stats;
        EXPECT_FALSE(Player::ReadImageStats(path, stats, error)) << c.what;
    }
    std::filesystem::remove(path);
    EXPECT_EQ(Player::OpenImage(path, error), nullptr) << "missing";
    std::ofstream(path).put('x');
    EXPECT_EQ(Player::OpenImage(path, error), nullptr) << "one byte";
}

TEST_F(ImageCase, CreateRefusesBadArgumentsAndExistingFiles) {
    // Maker and device codes alternate, two bytes to a chip. There are five pairs, so the
    // five-chip case has a full list and is refused for its count alone.
    const unsigned char ids[] = {0xEC, 0x73, 0xEC, 0x79, 0x98, 0xE6, 0x98, 0x75, 0xEC, 0x73};
    const unsigned short bad[] = {2, 0x4003};
    struct Case {
        const char* what;
        int chips;
        const unsigned char* ids;
        const unsigned short* bad;
        int bad_count;
        int result;
    };
    // The case that succeeds must stay last: the file it leaves is what the "exists" check after
    // the loop runs into. With one chip, 0x4003 names a block of chip 1, which is not there.
    const std::vector<Case> cases = {
        {"no chips", 0, ids, nullptr, 0, 0},
        {"five chips", 5, ids, nullptr, 0, 0},
        {"no ids", 1, nullptr, nullptr, 0, 0},
        {"negative bad count", 1, ids, bad, -1, 0},
        {"bad count without a list", 1, ids, nullptr, 2, 0},
        {"bad block of a missing chip", 1, ids, bad, 2, 0},
        {"four chips, two bad blocks", 4, ids, bad, 2, 1},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        EXPECT_EQ(platform::CreateSimulatorImage(path.c_str(), c.chips, c.ids, c.bad, c.bad_count),
                  c.result)
            << c.what;
        // A refused call must leave no file behind, not even a partial one.
        EXPECT_EQ(std::filesystem::exists(path), c.result == 1) << c.what;
    }
    EXPECT_EQ(platform::CreateSimulatorImage(path.c_str(), 1, ids, nullptr, 0), 0) << "exists";
    EXPECT_EQ(
        platform::CreateSimulatorImage(dir.File("no/such/folder").c_str(), 1, ids, nullptr, 0), 0);
    EXPECT_EQ(platform::CreateSimulatorImage(nullptr, 1, ids, nullptr, 0), 0);
}

TEST_F(ImageCase, AttachedImageAnswersBehindTheLinkAndGivesItsFigures) {
    const unsigned char ids[] = {0xEC, 0xE6, 0x98, 0x73};
    const unsigned short bad[] = {0x4007};
    ASSERT_EQ(platform::CreateSimulatorImage(path.c_str(), 2, ids, bad, 1), 1);
    EXPECT_EQ(platform::AttachSimulator(dir.File("missing.img").c_str()), 0);
    ASSERT_EQ(platform::AttachSimulator(path.c_str()), 1);
    EXPECT_EQ(platform::AttachSimulator(path.c_str()), 1)
        << "attaching the held image again keeps it";

    const platform::Handle h = platform::OpenLink(platform::kLinkName);
    ASSERT_NE(h, platform::kInvalidHandle);
    std::uint32_t count = 0;
    // Three erases of block 2 on chip 1, then one of block 1 on chip 0. Chip 1 should then show a
    // maximum of 3, a minimum of 0 from its untouched blocks and a total of 3.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(platform::BulkWrite(h, 3, Token(opcode::kErase, 0x4002, 0), count));
    ASSERT_TRUE(platform::BulkWrite(h, 3, Token(opcode::kErase, 0x0001, 0), count));

    velk_sim_stats stats{};
    // Read while the image is still attached, so the figures must already include the erases just
    // sent.
    ASSERT_EQ(platform::ReadSimulatorStats(path.c_str(), &stats), 1);
    EXPECT_EQ(stats.chip_count, 2);
    EXPECT_EQ(stats.chips[0].device_code, 0xE6);
    EXPECT_EQ(stats.chips[0].blocks, 1024);
    EXPECT_EQ(stats.chips[0].erase_total, 1u);
    EXPECT_EQ(stats.chips[1].maker_code, 0x98);
    EXPECT_EQ(stats.chips[1].erase_max, 3u);
    EXPECT_EQ(stats.chips[1].erase_min, 0u);
    EXPECT_EQ(stats.bad_count, 1);
    EXPECT_EQ(stats.bad_blocks[0], 0x4007);
    EXPECT_EQ(InChild([&] {
                  // Another process: let go of what fork copied from this one.
                  platform::CloseLink(h);
                  // Without this the child would still have the inherited image attached, and
                  // attaching it again would succeed as it did above. Once dropped, the child must
                  // open the file anew and meets the parent's hold.
                  platform::AttachLink({});
                  return platform::AttachSimulator(path.c_str()) == 0 &&
                                 std::string(platform::LastLinkError()).find("player busy") !=
                                     std::string::npos
                             ? 0
                             : 1;
              }),
              0);

    platform::CloseLink(h);
    platform::AttachLink({});
    velk_sim_stats again{};
    ASSERT_EQ(platform::ReadSimulatorStats(path.c_str(), &again), 1)
        << "read from the file once let go";
    // The same total of 3 as before, now that nothing is attached, shows that the erase counts
    // reached the file.
    EXPECT_EQ(again.chips[1].erase_total, 3u);
    EXPECT_EQ(platform::ReadSimulatorStats(dir.File("missing.img").c_str(), &again), 0);
}

}  // namespace
}  // namespace velk::sim
