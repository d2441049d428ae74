// The low-level format against a scripted player: the layouts, bitmaps and counters
// it leaves, the system block image byte by byte, what goes on the wire, its failures,
// and a load of the result in a fresh media state.
#include "format/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/fake_player.h"
#include "device/primitives.h"
#include "format/register_scripts.h"
#include "media/bitmap.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "media/system_block.h"
#include "support/sim_fixture.h"
#include "wire/byte_order.h"

namespace velk {
namespace {

using test::FakePlayer;
using test::FakePlayerState;
using test::LinkEvent;
using Chips = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
using List = std::vector<std::uint16_t>;
using Image = std::array<std::uint8_t, kSystemBlockBytes>;

constexpr std::uint8_t kWriteSetup = 0, kErase = 3;

std::vector<int> Range(int first, int last) {
    std::vector<int> out;
    for (int g = first; g <= last; ++g) out.push_back(g);
    return out;
}

List Range16(int first, int last) {
    List out;
    for (int b = first; b <= last; ++b) out.push_back(static_cast<std::uint16_t>(b));
    return out;
}

// 256 bad blocks, every other block from 3 on: a reply without an end mark.
List EveryOtherFrom3() {
    List out;
    for (int i = 0; i < 256; ++i) out.push_back(static_cast<std::uint16_t>(3 + 2 * i));
    return out;
}

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The player's bad-block reply: the entries, then the end mark while there is room;
// the rest stays 0xFF as a player leaves it.
void SetBadBlocks(FakePlayerState& s, const List& entries) {
    s.bad_blocks.fill(0xFF);
    for (std::size_t i = 0; i < entries.size() && i < 256; ++i)
        StoreLe16(s.bad_blocks, 2 * i, entries[i]);
}

// Pages 0 to 31 of chip 0: block 0 on 32-page chips, blocks 0 and 1 on 16-page ones.
Image SystemImageOnFlash(const FakePlayerState& s) {
    Image image{};
    for (int p = 0; p < 32; ++p) {
        const test::Page page = s.PageAt(0, p);
        std::copy(page.begin(), page.end(), image.begin() + p * 512);
    }
    return image;
}

std::vector<std::uint8_t> BlockOnFlash(const FakePlayerState& s, int block, int pages) {
    std::vector<std::uint8_t> out;
    for (int p = 0; p < pages; ++p) {
        const test::Page page = s.PageAt(0, block * pages + p);
        out.insert(out.end(), page.begin(), page.end());
    }
    return out;
}

struct WriteSetup {
    int address;
    int length;
    bool operator==(const WriteSetup&) const = default;
};

std::vector<WriteSetup> WriteSetups(const FakePlayerState& s) {
    std::vector<WriteSetup> out;
    for (const LinkEvent& t : s.Tokens()) {
        if (t.bytes[0] == kWriteSetup) {
            out.push_back(
                {static_cast<int>(LoadLe32(t.bytes, 2)), static_cast<int>(LoadLe32(t.bytes, 6))});
        }
    }
    return out;
}

int CountTokens(const FakePlayerState& s, std::uint8_t opcode) {
    const auto tokens = s.Tokens();
    return static_cast<int>(std::count_if(
        tokens.begin(), tokens.end(), [&](const LinkEvent& t) { return t.bytes[0] == opcode; }));
}

List ListAt(const Image& image, int offset) {
    List out;
    for (int slot = 0; slot < kListSlots; ++slot)
        out.push_back(LoadLe16(image, static_cast<std::size_t>(offset + 2 * slot)));
    return out;
}

// A block list as it appears in the image and the media state: the blocks, the end
// mark, zero slots.
List Slots(List blocks) {
    blocks.push_back(kListEnd);
    blocks.resize(kListSlots, 0);
    return blocks;
}

std::array<std::uint8_t, kBitmapBytes> BitmapOf(const std::vector<int>& used) {
    std::array<std::uint8_t, kBitmapBytes> bits{};
    for (int g : used)
        bits[static_cast<std::size_t>(g / 8)] |= static_cast<std::uint8_t>(1u << (g % 8));
    return bits;
}

std::string Field(const Image& image, int at, int width) {
    return std::string(reinterpret_cast<const char*>(image.data()) + at,
                       static_cast<std::size_t>(width));
}

// Every byte the format does not name must be zero; returns the first that is not.
int FirstStrayByte(const Image& image, int chip_count, int total_blocks) {
    std::array<bool, kSystemBlockBytes> named{};
    const auto name = [&](int from, int bytes) { std::fill_n(named.begin() + from, bytes, true); };
    for (int i = 0; i < chip_count; ++i) name(64 * i, 41);
    name(256, 2);
    name(272, 3 * 64 + 16);  // lists, signature
    name(482, 4);
    name(502, 10);
    name(512, 512);
    name(1024, total_blocks / 8);
    name(3072, total_blocks / 8);
    for (int s = 0; s < kRegisterScriptCount; ++s) {
        name(kRegisterScriptShapes[static_cast<std::size_t>(s)].image_offset,
             static_cast<int>(RegisterScript(s).size()));
    }
    for (int at = 0; at < kSystemBlockBytes; ++at) {
        if (!named[static_cast<std::size_t>(at)] && image[static_cast<std::size_t>(at)] != 0)
            return at;
    }
    return -1;
}

struct LayoutCase {
    std::string name;
    Chips chips;
    List bad;  // the player's bad-block entries
    List fdt, fat, third;
    std::vector<int> used;  // global indexes in use besides the media's two last blocks
    int total_blocks;
    std::int32_t counter;
    std::vector<WriteSetup> image_writes;
};

const std::vector<WriteSetup> kOneBlock{{0, 16384}};
const std::vector<WriteSetup> kTwoHalves{{0, 8192}, {1, 8192}};

class FormatLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FormatLayout, LaysOutTablesBitmapCounterAndSystemBlock) {
    const LayoutCase& c = GetParam();
    FakePlayer player(c.chips);
    SetBadBlocks(player.state(), c.bad);

    ASSERT_EQ(Low_Level_Format_Flash(), 1);

    const FakePlayerState& s = player.state();
    const Image image = SystemImageOnFlash(s);
    const int chip_count = static_cast<int>(c.chips.size());
    const int pages = Media().chips[0].pages_per_block;

    EXPECT_EQ(ListAt(image, sysblk::kFdtList), Slots(c.fdt));
    EXPECT_EQ(ListAt(image, sysblk::kFatList), Slots(c.fat));
    EXPECT_EQ(ListAt(image, sysblk::kThirdList), Slots(c.third));
    EXPECT_EQ(image[256], c.fdt.size());
    EXPECT_EQ(image[257], c.fdt.size());
    EXPECT_EQ(DecodeFreeCounter(image.data()), c.counter);
    EXPECT_EQ(image[511], chip_count);
    EXPECT_EQ(Field(image, 464, 16), "Talvorin Co. Ltd");
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 502, image.begin() + 511),
              (std::vector<std::uint8_t>{0x0A, 0xAE, 0x0F, 0x12, 0xB2, 0x0E, 0x1A, 0xCE, 0x0A}));
    EXPECT_TRUE(std::equal(s.bad_blocks.begin(), s.bad_blocks.end(), image.begin() + 512));

    const auto bitmap = BitmapOf(Join(c.used, {c.total_blocks - 2, c.total_blocks - 1}));
    EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), image.begin() + 1024)) << "primary copy";
    EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), image.begin() + 3072)) << "second copy";
    for (int sc = 0; sc < kRegisterScriptCount; ++sc) {
        const auto script = RegisterScript(sc);
        EXPECT_TRUE(std::equal(
            script.begin(), script.end(),
            image.begin() + kRegisterScriptShapes[static_cast<std::size_t>(sc)].image_offset))
            << "script " << sc + 1;
    }
    for (int i = 0; i < chip_count; ++i) {
        const int d = 64 * i;
        EXPECT_EQ(image[d], c.chips[static_cast<std::size_t>(i)].first);
        EXPECT_EQ(image[d + 1], c.chips[static_cast<std::size_t>(i)].second);
        std::string maker =
            c.chips[static_cast<std::size_t>(i)].first == 0xEC ? "SAMSUNG" : "Toshiba";
        maker.resize(16, '\0');
        EXPECT_EQ(Field(image, d + 2, 16), maker);
        EXPECT_EQ(Field(image, d + 18, 8), std::string(8, '\0'));
    }
    EXPECT_EQ(FirstStrayByte(image, chip_count, c.total_blocks), -1);

    // Directory blocks: slots of 117 zero bytes and 11 bytes of 0xF6; the other tables zero.
    std::vector<std::uint8_t> directory(static_cast<std::size_t>(pages) * 512, 0);
    for (std::size_t at = 0; at < directory.size(); at += 128)
        std::fill_n(directory.begin() + static_cast<std::ptrdiff_t>(at + 117), 11, 0xF6);
    const std::vector<std::uint8_t> blank(directory.size(), 0);
    for (int b : c.fdt) EXPECT_EQ(BlockOnFlash(s, b, pages), directory) << "FDT block " << b;
    for (const List* list : {&c.fat, &c.third}) {
        for (int b : *list) EXPECT_EQ(BlockOnFlash(s, b, pages), blank) << "table block " << b;
    }

    // Table blocks first, then the system block, nothing else.
    std::vector<WriteSetup> expected_writes;
    for (const List* list : {&c.fdt, &c.fat, &c.third}) {
        for (int b : *list) expected_writes.push_back({b, pages * 512});
    }
    expected_writes.insert(expected_writes.end(), c.image_writes.begin(), c.image_writes.end());
    EXPECT_EQ(WriteSetups(s), expected_writes);

    // What the format leaves in the media state, then what a fresh process loads.
    const MediaState& m = Media();
    EXPECT_EQ(List(m.fdt_block_list.begin(), m.fdt_block_list.end()), Slots(c.fdt));
    EXPECT_EQ(List(m.fat_block_list.begin(), m.fat_block_list.end()), Slots(c.fat));
    EXPECT_EQ(List(m.third_block_list.begin(), m.third_block_list.end()), Slots(c.third));
    EXPECT_EQ(m.first_fdt_block, c.fdt[0]);
    EXPECT_EQ(m.first_fat_block, c.fat[0]);
    EXPECT_EQ(m.space.free_counter, c.counter);
    EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), m.working_bitmap.begin()));
    EXPECT_EQ(m.current_dir, 0);

    ResetMediaState();
    ASSERT_EQ(Read_Flash_Info(), chip_count);
    EXPECT_EQ(List(m.fdt_block_list.begin(), m.fdt_block_list.end()), Slots(c.fdt));
    EXPECT_EQ(List(m.fat_block_list.begin(), m.fat_block_list.end()), Slots(c.fat));
    EXPECT_EQ(List(m.third_block_list.begin(), m.third_block_list.end()), Slots(c.third));
    EXPECT_EQ(m.bad_block_table, s.bad_blocks);
    EXPECT_EQ(m.space.free_counter, c.counter);
    EXPECT_EQ(m.total_blocks, c.total_blocks);
    EXPECT_EQ(m.first_fdt_block, c.fdt[0]);
}

constexpr std::int32_t kMB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Layouts, FormatLayout,
    ::testing::Values(
        // The six single-chip types without bad blocks (the reply opens with 0xFFFF).
        LayoutCase{
            "4MB", {{0xEC, 0xE3}}, {}, {2}, {3}, {4}, Range(0, 4), 512, 4 * kMB - 8192, kTwoHalves},
        LayoutCase{"8MB",
                   {{0xEC, 0xE6}},
                   {},
                   {2},
                   {3},
                   {4},
                   Range(0, 4),
                   1024,
                   8 * kMB - 8192,
                   kTwoHalves},
        LayoutCase{
            "16MB", {{0xEC, 0x73}}, {}, {1}, {2}, {3}, Range(0, 3), 1024, 16760832, kOneBlock},
        LayoutCase{"32MB",
                   {{0xEC, 0x75}},
                   {},
                   {1, 2},
                   {3},
                   {4},
                   Range(0, 4),
                   2048,
                   32 * kMB - 16384,
                   kOneBlock},
        LayoutCase{"64MB",
                   {{0xEC, 0x76}},
                   {},
                   {1, 2, 3, 4},
                   {5, 6},
                   {7, 8},
                   Range(0, 8),
                   4096,
                   64 * kMB - 16384,
                   kOneBlock},
        LayoutCase{"128MB",
                   {{0xEC, 0x79}},
                   {},
                   Range16(1, 8),
                   Range16(9, 12),
                   Range16(13, 16),
                   Range(0, 16),
                   8192,
                   128 * kMB - 16384,
                   kOneBlock},
        LayoutCase{"Two128MB",
                   {{0xEC, 0x79}, {0xEC, 0x79}},
                   {},
                   Range16(1, 16),
                   Range16(17, 24),
                   Range16(25, 32),
                   Range(0, 32),
                   16384,
                   256 * kMB - 16384,
                   kOneBlock},
        // A bad block is skipped by the tables and counted off the free space.
        LayoutCase{"32MBBlock2Bad",
                   {{0xEC, 0x75}},
                   {2},
                   {1, 3},
                   {4},
                   {5},
                   Range(0, 5),
                   2048,
                   32 * kMB - 2 * 16384,
                   kOneBlock},
        // A reply without an end mark: 256 bad blocks, all counted and marked.
        LayoutCase{"256BadBlocks",
                   {{0xEC, 0x76}},
                   EveryOtherFrom3(),
                   {1, 2, 4, 6},
                   {8, 10},
                   {12, 14},
                   Join(Range(0, 14),
                        [] {
                            std::vector<int> odd;
                            for (int b = 15; b <= 513; b += 2) odd.push_back(b);
                            return odd;
                        }()),
                   4096,
                   64 * kMB - 257 * 16384,
                   kOneBlock},
        // 0x4005 is block 5 of chip 1: it marks global index 1029, while block 5 of
        // chip 0 still serves the tables (two chips: two directory blocks).
        LayoutCase{"BadBlockOnChip1",
                   {{0xEC, 0x73}, {0xEC, 0x73}},
                   {2, 3, 0x4005},
                   {1, 4},
                   {5},
                   {6},
                   Join(Range(0, 6), {1029}),
                   2048,
                   32 * kMB - 4 * 16384,
                   kOneBlock},
        // Bad block 6 of a 16-page chip lies in the byte of blocks 0 and 1 and stays set.
        LayoutCase{"16PageChipBlock6Bad",
                   {{0xEC, 0xE3}},
                   {6},
                   {2},
                   {3},
                   {4},
                   Join(Range(0, 4), {6}),
                   512,
                   4 * kMB - 2 * 8192,
                   kTwoHalves},
        // Entries naming an absent chip or a block past the chip's end stay in the table
        // and count, but mark nothing.
        LayoutCase{"BadEntriesOffTheMedia",
                   {{0xEC, 0xE3}},
                   {0x4005, 0x0200, 0x3FFF},
                   {2},
                   {3},
                   {4},
                   Range(0, 4),
                   512,
                   4 * kMB - 4 * 8192,
                   kTwoHalves},
        // Toshiba chips are laid out the same.
        LayoutCase{"Toshiba8MB",
                   {{0x98, 0xE6}},
                   {},
                   {2},
                   {3},
                   {4},
                   Range(0, 4),
                   1024,
                   8 * kMB - 8192,
                   kTwoHalves}),
    [](const ::testing::TestParamInfo<LayoutCase>& p) { return p.param.name; });

TEST(FormatDescriptor, WritesNumbersAsPaddedDecimalTextAndBigEndianMegabytes) {
    struct Case {
        std::uint8_t device;
        std::vector<std::uint8_t> bytes_26_to_40;
    };
    const Case cases[] = {
        {0xE3, {'4', 0, 0, 0, '5', '1', '2', 0, '1', '6', '5', '1', '2', 0x00, 0x04}},
        {0x79, {'1', '2', '8', 0, '8', '1', '9', '2', '3', '2', '5', '1', '2', 0x00, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        FakePlayer player({{0xEC, c.device}});
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        const Image image = SystemImageOnFlash(player.state());
        EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 26, image.begin() + 41),
                  c.bytes_26_to_40);
    }
}

// Shows nothing, answers OK, and keeps what was asked.
struct BoxRecorder {
    std::vector<std::pair<std::string, unsigned>> shown;
    BoxRecorder() {
        platform::SetMessageBoxHandler(
            [](void* ctx, const char* text, unsigned style) {
                static_cast<BoxRecorder*>(ctx)->shown.emplace_back(text, style);
                return platform::kAnswerOk;
            },
            this);
    }
    ~BoxRecorder() { platform::SetMessageBoxHandler(nullptr, nullptr); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;
};

bool WroteOrErased(const FakePlayerState& s) {
    return CountTokens(s, kWriteSetup) != 0 || CountTokens(s, kErase) != 0 || !s.pages.empty();
}

TEST(FormatFailure, WithoutChipsGivesZeroQuietlyAndResetsTheDirectory) {
    FakePlayer player(Chips{});
    Media().current_dir = 77;
    BoxRecorder box;
    EXPECT_EQ(Low_Level_Format_Flash(), 0);
    EXPECT_EQ(Media().current_dir, 0);
    EXPECT_TRUE(box.shown.empty());
    EXPECT_EQ(CountTokens(player.state(), 4), 0) << "no bad-block query";
    EXPECT_FALSE(WroteOrErased(player.state()));
}

TEST(FormatFailure, AFailedBadBlockQueryShowsTheErrorAndWritesNothing) {
    struct Case {
        const char* what;
        void (*arrange)(FakePlayerState&);
    };
    const Case cases[] = {
        // Transfers 0 and 1 identify the chips; 2 is the query's token.
        {"token refused", [](FakePlayerState& s) { s.fail_transfers = {2}; }},
        {"empty reply", [](FakePlayerState& s) { s.read_count = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePlayer player;
        c.arrange(player.state());
        BoxRecorder box;
        EXPECT_EQ(Low_Level_Format_Flash(), 0);
        ASSERT_EQ(box.shown.size(), 1u);
        EXPECT_EQ(box.shown[0].first, "Read bad block error!");
        EXPECT_EQ(box.shown[0].second, platform::kStyleOk);
        EXPECT_FALSE(WroteOrErased(player.state()));
    }
}

// The directory starts at the first FDT block the media state holds (a load may have
// set it), unless that block lies in the system block or off the usable blocks of
// chip 0; the two last blocks of a one-chip media are never a table's.
TEST(FormatPlacement, StartsAtTheHeldFirstFdtBlockWhenItIsUsable) {
    struct Case {
        int held;
        List fdt, fat, third;  // empty: the format must fail
    };
    const Case cases[] = {
        {10, {10}, {11}, {12}}, {1019, {1019}, {1020}, {1021}},
        {0, {1}, {2}, {3}},     {0xFFFF, {1}, {2}, {3}},
        {-5, {1}, {2}, {3}},    {1021, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        FakePlayer player;  // one 16 MB chip, 1024 blocks
        Media().first_fdt_block = c.held;
        if (c.fdt.empty()) {
            EXPECT_EQ(Low_Level_Format_Flash(), 0);
            EXPECT_FALSE(WroteOrErased(player.state()));
            continue;
        }
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        const Image image = SystemImageOnFlash(player.state());
        EXPECT_EQ(ListAt(image, sysblk::kFdtList), Slots(c.fdt));
        EXPECT_EQ(ListAt(image, sysblk::kFatList), Slots(c.fat));
        EXPECT_EQ(ListAt(image, sysblk::kThirdList), Slots(c.third));
        EXPECT_EQ(Media().first_fdt_block, c.fdt[0]);
        const auto bitmap = BitmapOf({0, 1, c.fdt[0], c.fat[0], c.third[0], 1022, 1023});
        EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.end(), image.begin() + 1024));
    }
}

TEST(FormatState, LeavesTheLoadedImagesInMemoryAlone) {
    FakePlayer player;
    Media().system_block[100] = 0xAB;
    Media().fat_image[7] = 0xCD;
    ASSERT_EQ(Low_Level_Format_Flash(), 1);
    EXPECT_EQ(Media().system_block[100], 0xAB);
    EXPECT_EQ(Media().fat_image[7], 0xCD);
}

// A used player still holds its old file system; programming only clears bits, so
// each block must be erased, then a pause, then written, then a pause.
TEST(FormatOverUsedMedia, ErasesEachBlockJustBeforeWritingIt) {
    for (const std::uint8_t device : {std::uint8_t{0xE3}, std::uint8_t{0x76}}) {
        SCOPED_TRACE(device);
        FakePlayer player({{0xEC, device}});
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        const Image first = SystemImageOnFlash(player.state());
        player->ClearEvents();

        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        const std::vector<LinkEvent>& ev = player->events;
        int writes = 0;
        for (std::size_t i = 0; i < ev.size(); ++i) {
            if (!ev[i].IsToken(kWriteSetup)) continue;
            ++writes;
            ASSERT_GE(i, 2u);
            EXPECT_EQ(ev[i - 1].kind, LinkEvent::Kind::Sleep);
            ASSERT_TRUE(ev[i - 2].IsToken(kErase)) << "write setup " << writes;
            EXPECT_EQ(LoadLe32(ev[i - 2].bytes, 2), LoadLe32(ev[i].bytes, 2));
        }
        // Beside the table and system blocks, every block the new bitmap leaves free is
        // erased once, so old file data cannot mix into the next files written.
        int free_blocks = 0;
        for (int g = 0; g < Media().total_blocks; ++g) {
            if (((Media().working_bitmap[static_cast<std::size_t>(g / 8)] >> (g % 8)) & 1) == 0)
                ++free_blocks;
        }
        EXPECT_EQ(CountTokens(player.state(), kErase), writes + free_blocks);
        EXPECT_EQ(SystemImageOnFlash(player.state()), first);
    }
}

// On honest NAND a page programmed twice keeps the AND of both contents: a format over
// a used player is clean only if nothing is programmed over old data.
TEST(FormatOnSimulator, ASecondFormatOfAUsedPlayerLeavesACleanFileSystem) {
    const test::SimOptions players[] = {
        {{{0xEC, 0xE3}}, {}},
        {{{0xEC, 0x76}}, {2, 9}},
    };
    for (const test::SimOptions& options : players) {
        SCOPED_TRACE(options.chips[0].second);
        test::SimPlayerFixture sim(options);
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        const List fdt(Media().fdt_block_list.begin(), Media().fdt_block_list.end());
        const List fat(Media().fat_block_list.begin(), Media().fat_block_list.end());

        // Use it: tables rewritten with other bytes, a block taken, the system block committed.
        ASSERT_EQ(Read_Flash_Info(), 1);
        const int block_bytes = Media().chips[0].block_bytes;
        const std::vector<std::uint8_t> junk(static_cast<std::size_t>(block_bytes), 0x5A);
        for (const int b : {int{fdt[0]}, int{fat[0]}}) {
            velk::FlashErase(b);
            velk::FlashBlockWrite(b, junk.data());
        }
        const int first_free = FindFreeBlock();
        MarkBlock(first_free, 1);
        Media().space.free_counter -= block_bytes;
        ASSERT_EQ(CommitSystemBlock(), Status::Ok);

        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        EXPECT_EQ(sim.player().Stats().program_twice, 0u);
        EXPECT_EQ(sim.player().protocol_errors(), 0u);

        ResetMediaState();
        ASSERT_EQ(Read_Flash_Info(), 1);
        EXPECT_EQ(List(Media().fdt_block_list.begin(), Media().fdt_block_list.end()), fdt);
        std::vector<std::uint8_t> block(static_cast<std::size_t>(block_bytes));
        ASSERT_EQ(FlashBlockRead(fdt[0], block.data()), Status::Ok);
        for (std::size_t at = 0; at < block.size(); at += 128) {
            ASSERT_EQ(block[at], 0) << "slot " << at / 128;
            ASSERT_EQ(block[at + 117], 0xF6) << "slot " << at / 128;
        }
        ASSERT_EQ(FlashBlockRead(fat[0], block.data()), Status::Ok);
        EXPECT_EQ(std::count(block.begin(), block.end(), 0), block_bytes);
        EXPECT_EQ(FindFreeBlock(), first_free) << "the block taken is free again";
    }
}

}  // namespace
}  // namespace velk
