// Single-file transfers through the C interface: round trips with their progress
// notices, cancel and quit in both directions, replacing, space and host failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "exports/player_fixture.h"
#include "media/media_state.h"
#include "tables/fat.h"

namespace velk::test {
namespace {

// What reading a PCM recording gives back: its content in whole 504-byte pieces.
std::vector<unsigned char> PaddedPcm(std::vector<unsigned char> bytes) {
    // Rounds up to whole pieces and counts at least one: 0 bytes give 1 piece, 504 give 1 and 505
    // give 2.
    const std::size_t pieces = std::max<std::size_t>(1, (bytes.size() + 503) / 504);
    // The new size is never below the old one, so nothing is cut and only zeros are added.
    bytes.resize(pieces * 504, 0);
    return bytes;
}

// What one file must produce in both directions. entry_size is the stored size, in which each
// 504-byte piece of a recording takes 512 bytes, and units is that size in 512-byte pages, rounded
// up. A write steps once for each full block and a read also for a partial one, with at least one
// step: 20000 bytes are 40 units, 1 write step and 2 read steps.
struct RoundTrip {
    const char* name;
    std::size_t size;
    std::int32_t entry_size;
    unsigned units;
    std::size_t write_steps;
    std::size_t read_steps;
};

// On 16384-byte blocks (32 pages): 16128 bytes of a recording fill one block.
const RoundTrip kRoundTrips[] = {
    {"empty.bin", 0, 0, 0, 0, 1},          {"small.bin", 504, 504, 1, 0, 1},
    {"block.bin", 16384, 16384, 32, 1, 1}, {"two.bin", 32768, 32768, 64, 2, 2},
    {"odd.txt", 20000, 20000, 40, 1, 2},   {"song.mp3", 100000, 100000, 196, 6, 7},
    {"empty.pcm", 0, 512, 1, 0, 1},        {"one.pcm", 504, 512, 1, 0, 1},
    {"two.PCM", 505, 1024, 2, 0, 1},       {"full.Pcm", 16128, 16384, 32, 1, 1},
    {"over.pcm", 16129, 16896, 33, 1, 2},
};

class Transfer : public PlayerTest {};

TEST_F(Transfer, RoundTripsGiveTheBytesBackWithTheirNotices) {
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        const auto bytes = Pattern(c.size, static_cast<unsigned>(c.size));
        // The log is cleared before each direction, so the notices of the write cannot pass for
        // those of the read.
        ClearLog();
        ASSERT_EQ(Write_A_File_To_Flash(window(), Source(c.name, bytes).c_str()), 0);
        ASSERT_EQ(log_.ranges.size(), 1u);
        EXPECT_EQ(log_.ranges[0], std::make_pair(32, c.units));
        // The parentheses matter: they make write_steps copies of 16384, where braces would make a
        // list of the two numbers.
        EXPECT_EQ(log_.steps, std::vector<int>(c.write_steps, 16384));
        EXPECT_EQ(Record(c.name).size, c.entry_size);

        ClearLog();
        ASSERT_EQ(Read_A_File_From_Flash(window(), c.name), 0);
        EXPECT_EQ(log_.ranges, (std::vector<std::pair<int, unsigned>>{{32, c.units}}));
        EXPECT_EQ(log_.steps, std::vector<int>(c.read_steps, 16384));
        // Only the three spellings used in kRoundTrips are looked for; a row with another one,
        // such as .pCm, would be compared without its padding.
        const bool pcm = std::string(c.name).find(".pcm") != std::string::npos ||
                         std::string(c.name).find(".PCM") != std::string::npos ||
                         std::string(c.name).find(".Pcm") != std::string::npos;
        EXPECT_EQ(Copied(c.name), pcm ? PaddedPcm(bytes) : bytes);
    }
}

// Looks past the interface at the tables and pages themselves. 505 bytes are the shortest
// recording with a second page, so both the packing and the padding can be seen.
TEST_F(Transfer, KindsAndPagesFollowTheName) {
    const std::pair<const char*, std::uint8_t> kinds[] = {{"song.mp3", fat::kKindMp3OrDir},
                                                          {"notes.txt", fat::kKindOther},
                                                          {"rec.Pcm", fat::kKindPcm}};
    for (const auto& [name, kind] : kinds) {
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, Pattern(505)).c_str()), 0);
        // The table is loaded again after each write, because the slot is then searched by the
        // start block of the entry just made.
        ASSERT_EQ(LoadFat(), Status::Ok);
        const int slot = FindChainSlot(Record(name).start_block);
        ASSERT_GE(slot, 0) << name;
        EXPECT_EQ(FatSlot(slot)[fat::kKind], kind) << name;
    }
    // A recording's second page holds its 505th byte and then zeros.
    const Entry rec = Record("rec.Pcm");
    std::vector<unsigned char> page(512);
    // With 32 pages to a block, block times 32 is the chain's first page and one more is its
    // second.
    ASSERT_EQ(FlashRead(0, BlockOf(rec.start_block) * 32 + 1, page.data(), 512), 512);
    // Index 504 is the 505th byte: the first page takes 504 bytes of content, so this one opens
    // the next page.
    EXPECT_EQ(page[0], Pattern(505)[504]);
    EXPECT_TRUE(std::all_of(page.begin() + 1, page.end(), [](auto b) { return b == 0; }));
    ASSERT_EQ(FlashRead(0, BlockOf(rec.start_block) * 32, page.data(), 512), 512);
    // The last 8 bytes of a full page hold no content; reading a recording leaves them out.
    EXPECT_TRUE(std::all_of(page.begin() + 504, page.end(), [](auto b) { return b == 0; }));
}

// ".PCM" anywhere in a name makes the writer pack a file; every reader unpacks by
// the chain's kind, so each of these comes back as it went, and a rename changes
// nothing of how a file reads.
TEST_F(Transfer, EveryReaderUnpacksWhatTheWriterPacked) {
    // The flag tells whether the writer packs the file. x.pcm and x.PCM differ only in case and
    // must stay two entries, and in two names the .pcm stands before another extension.
    const std::pair<const char*, bool> names[] = {
        {"x.pcm", true},       {"x.PCM", true},      {"interview.pcm.mp3", true},
        {"odd.pcm.txt", true}, {"plain.mp3", false}, {"other.bin", false},
    };
    const auto bytes = Pattern(3 * 504, 5);  // whole pieces: a recording comes back unpadded
    for (const auto& [name, packed] : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, bytes).c_str()), 0);
        // Three pieces make 1536 bytes packed and 1512 plain, so the size shows which layout the
        // writer chose.
        EXPECT_EQ(Record(name).size, packed ? 3 * 512 : 3 * 504);
        ASSERT_EQ(Read_A_File_From_Flash(nullptr, name), 0);
        EXPECT_EQ(Copied(name), bytes);
        std::vector<unsigned char> range(4096);
        // The buffer has room for more than the 1512 bytes expected, so extra bytes would show. A
        // negative result is raised to 0, as it would otherwise turn into a huge size; a failed
        // read then compares as empty.
        range.resize(static_cast<std::size_t>(
            std::max(velk_read_range(name, 0, range.data(), static_cast<int>(range.size())), 0)));
        EXPECT_EQ(range, bytes);
        // Leaves a second host copy under in/D, which the folder transfer after the loop takes as
        // its source.
        Source(std::string("D/") + name, bytes);
    }

    // The same names once more as a folder, since the folder calls must pack and unpack just as
    // the single-file calls do.
    ASSERT_EQ(Copy_File_To_Flash(nullptr, host_.Path("in/D").c_str()), 0);
    std::filesystem::create_directory(host_.root() / "out");
    // The folder is written into the current host folder, so the test moves to an empty one first.
    std::filesystem::current_path(host_.root() / "out");
    ASSERT_EQ(Copy_File_From_Flash(nullptr, "D"), 0);
    for (const auto& [name, packed] : names) {
        EXPECT_EQ(ReadHostFile(host_.root() / "out" / "D" / name), bytes) << name;
    }

    // Back to the root, because the single-file reads below write to the current folder and Copied
    // looks for their files under the root.
    std::filesystem::current_path(host_.root());
    // Each rename makes the name disagree with the layout. A reader that went by the name would
    // drop 8 bytes of every 512 from plain.pcm and leave the padding in x.bin.
    ASSERT_EQ(ReName_Flash("plain.mp3", "plain.pcm"), 1);
    ASSERT_EQ(ReName_Flash("x.pcm", "x.bin"), 1);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "plain.pcm"), 0);
    EXPECT_EQ(Copied("plain.pcm"), bytes);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "x.bin"), 0);
    EXPECT_EQ(Copied("x.bin"), bytes);
}

TEST_F(Transfer, NamesOf117BytesOrMoreAreCutAndEndInMp3) {
    const std::string host(150, 'n');
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(host, Pattern(10)).c_str()), 0);
    // 113 bytes of the name and the 4 of the extension make 117, the longest name stored here.
    const std::string stored = std::string(113, 'n') + ".MP3";
    EXPECT_EQ(Listing(), std::vector<std::string>{stored});
    // The same host file again meets its own entry: asked, not duplicated.
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(host, Pattern(10)).c_str()), 0);
    // The question shows that the name is cut before the search: the full 150 bytes would match no
    // entry, and a second one would be added.
    EXPECT_EQ(asked_.size(), 1u);
    EXPECT_EQ(Listing().size(), 1u);
}

TEST_F(Transfer, CancelAfterABlockFreesEverythingAndQuitCommitsWhatWasWritten) {
    const auto bytes = Pattern(5 * 16384);
    // The answer comes at the second poll, when two of the five blocks have been stepped.
    StopAtPoll(2, VELK_POLL_CANCEL);
    EXPECT_EQ(Write_A_File_To_Flash(window(), Source("a.bin", bytes).c_str()), 1);
    EXPECT_EQ(log_.steps.size(), 2u);
    EXPECT_TRUE(Listing().empty());
    // Equality with the starting figure shows that the whole chain was given back, the blocks
    // already written included.
    EXPECT_EQ(check_Flash_fat_space(), initial_free_);

    ClearLog();
    StopAtPoll(2, VELK_POLL_QUIT);
    // Quit ends the write as early as cancel does but returns 0 and keeps the entry, with the full
    // size and all five blocks allocated.
    EXPECT_EQ(Write_A_File_To_Flash(window(), Source("a.bin", bytes).c_str()), 0);
    EXPECT_EQ(Record("a.bin").size, 5 * 16384);
    EXPECT_EQ(check_Flash_fat_space(), initial_free_ - 5 * 16384);
    ClearLog();
    ASSERT_EQ(Read_A_File_From_Flash(window(), "a.bin"), 0);
    const auto back = Copied("a.bin");
    ASSERT_EQ(back.size(), bytes.size());
    // Only the first two blocks are compared. The file reads back at full length, but the other
    // three were never written, so their content is left open.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 2 * 16384, back.begin()));
}

TEST_F(Transfer, ReadCancelOrQuitAfterTheFirstBlockKeepsThatBlock) {
    const auto bytes = Pattern(3 * 16384 - 100);
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("a.bin", bytes).c_str()), 0);
    for (const int answer : {VELK_POLL_CANCEL, VELK_POLL_QUIT}) {
        ClearLog();
        StopAtPoll(1, answer);
        // The two answers differ only in the result, 1 for cancel and 0 for quit; the host file
        // holds the first 16384 bytes either way.
        EXPECT_EQ(Read_A_File_From_Flash(window(), "a.bin"), answer == VELK_POLL_CANCEL ? 1 : 0);
        EXPECT_EQ(log_.steps.size(), 1u);
        EXPECT_EQ(Copied("a.bin"),
                  std::vector<unsigned char>(bytes.begin(), bytes.begin() + 16384));
    }
}

TEST_F(Transfer, ReplacingAsksAndYesDeletesTheOldEntryFirst) {
    const std::string path = Source("a.bin", Pattern(1000, 1));
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, path.c_str()), 0);
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("b.bin", Pattern(10)).c_str()), 0);

    Answers({kNo});
    // Declining is no error: the result is 0, so only the size of the entry, still 1000, shows
    // that nothing was replaced. Source has meanwhile put the 2000 new bytes into the host file.
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("a.bin", Pattern(2000, 2)).c_str()), 0);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(
        asked_[0],
        std::make_pair(std::string("File already exist,are you sure to replace the file?"), 308u));
    EXPECT_EQ(Record("a.bin").size, 1000);

    Answers({kYes});
    // path still names that host file, which now holds the second pattern, so this write sends
    // 2000 bytes.
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, path.c_str()), 0);
    // The old entry goes first and the new one is added at the end, which moves a.bin behind
    // b.bin.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"b.bin", "a.bin"}));
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "a.bin"), 0);
    EXPECT_EQ(Copied("a.bin"), Pattern(2000, 2));

    // A cancelled replacement leaves neither file.
    Answers({kYes});
    StopAtPoll(1);
    EXPECT_EQ(Write_A_File_To_Flash(window(), Source("b.bin", Pattern(40000)).c_str()), 1);
    // b.bin was deleted before its replacement began, so stopping the new copy does not bring the
    // old one back.
    EXPECT_EQ(Listing(), std::vector<std::string>{"a.bin"});
}

// A host file whose size changes between its listing and the end of its copy would be
// stored with an erased tail or cut short: it fails and nothing of it stays.
TEST_F(Transfer, AHostFileThatChangesSizeDuringTheCopyIsNotStored) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t becomes;
    };
    // 40000 bytes are two full blocks and 7232 bytes more, so most cases end inside a block. In
    // the last case all blocks fill as expected, and only a look past the end finds the one extra
    // byte.
    const Case cases[] = {
        {"shrinks.bin", 40000, 20000},
        {"grows.bin", 40000, 40001},
        {"empties.bin", 40000, 0},
        {"shrinks.pcm", 40000, 30000},
        {"grows.pcm", 40000, 50000},
        {"block.bin", 32768, 16384},  // whole blocks: the end falls on a block's end
        {"block.grows.bin", 32768, 32769},
    };
    for (const Case& c : cases) {
        const std::string path = Source(c.name, Pattern(c.size));
        // The range notice comes after the size has been taken and before the content is read,
        // which is the gap this test needs. The hook refers to path and c of this pass, so it is
        // replaced on each pass and cleared after the loop.
        log_.on_range = [&] { std::filesystem::resize_file(path, c.becomes); };
        EXPECT_EQ(Write_A_File_To_Flash(window(), path.c_str()), -1) << c.name;
        EXPECT_EQ(Listing(), std::vector<std::string>{}) << c.name;
        // The free space must be back after each case; blocks left behind by one would also
        // distort the next.
        EXPECT_EQ(check_Flash_fat_space(), initial_free_) << c.name;
    }
    // Unchanged, the same file goes on whole.
    log_.on_range = nullptr;
    ASSERT_EQ(Write_A_File_To_Flash(window(), Source("same.bin", Pattern(40000)).c_str()), 0);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "same.bin"), 0);
    EXPECT_EQ(Copied("same.bin"), Pattern(40000));
}

TEST_F(Transfer, FreeSpaceExactlyEqualIsEnoughOneByteMoreIsNot) {
    const int free_bytes = check_Flash_fat_space();
    // The refusals come first, since they must use up nothing: the exact fit below works only if
    // all the space is still there.
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("big.bin", Pattern(free_bytes + 1)).c_str()),
              -3);
    // The packed size decides for a recording.
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("big.pcm", Pattern(free_bytes)).c_str()), -3);
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("all.bin", Pattern(free_bytes)).c_str()), 0);
    EXPECT_EQ(check_Flash_fat_space(), 0);
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("one.bin", Pattern(1)).c_str()), -3);
    EXPECT_EQ(Make_Dir_Flash("D"), -1);  // no free block
    EXPECT_EQ(Listing(), std::vector<std::string>{"all.bin"});
}

TEST_F(Transfer, CommittedCounterFallsByTheSizeInWholeBlocks) {
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("one.bin", Pattern(1)).c_str()), 0);
    ASSERT_GE(Read_Flash_Info(), 1);
    // A file of one byte takes 16384 off the counter, not 1. The counter is looked at only after
    // Read_Flash_Info has run.
    EXPECT_EQ(Media().space.free_counter, initial_free_ - 16384);
}

TEST_F(Transfer, HostFailuresChangeNothing) {
    // Not in its folder.
    EXPECT_EQ(Write_A_File_To_Flash(window(), host_.Path("in/missing.bin").c_str()), -2);
    // A missing folder gives the same -2 as a missing file, and neither gets as far as a range
    // notice.
    EXPECT_EQ(Write_A_File_To_Flash(window(), host_.Path("nofolder/x/a.bin").c_str()), -2);
    EXPECT_TRUE(log_.ranges.empty());
    // A folder is no file to read.
    std::filesystem::create_directories(host_.root() / "in" / "folder.bin");
    // The path exists but cannot be read as a file, so the result is -1 and not the -2 of a
    // missing one.
    EXPECT_EQ(Write_A_File_To_Flash(window(), host_.Path("in/folder.bin").c_str()), -1);
    // Listed, but gone when the streamer opens it: the allocated chain goes back.
    const std::string gone = Source("gone.bin", Pattern(40000));
    log_.on_range = [&] { std::filesystem::remove(gone); };
    EXPECT_EQ(Write_A_File_To_Flash(window(), gone.c_str()), -1);
    // One range and no step place the failure after the chain was allocated and before the first
    // block was done.
    EXPECT_EQ(log_.ranges.size(), 1u);
    EXPECT_TRUE(log_.steps.empty());
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(check_Flash_fat_space(), initial_free_);

    // A host target that cannot be created: a folder of that name is in the way.
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("t.bin", Pattern(100)).c_str()), 0);
    // Reads write to the current folder under the entry's name, so a folder called t.bin there
    // blocks the target.
    std::filesystem::create_directory(host_.root() / "t.bin");
    ClearLog();
    EXPECT_EQ(Read_A_File_From_Flash(window(), "t.bin"), -1);
    EXPECT_EQ(log_.ranges.size(), 1u);
    EXPECT_TRUE(log_.steps.empty());
    // No entry of that name: nothing sent, no file.
    ClearLog();
    // Names must match whole and in case: these are another case, a prefix, a longer name and an
    // empty one.
    for (const char* name : {"T.bin", "t.bi", "t.bin2", ""}) {
        EXPECT_EQ(Read_A_File_From_Flash(window(), name), -2) << name;
    }
    EXPECT_TRUE(log_.ranges.empty());
    EXPECT_FALSE(std::filesystem::exists(host_.root() / "T.bin"));
}

TEST_F(Transfer, AHostPathWithoutSeparatorNamesAFileOfTheCurrentFolder) {
    // Written straight to the root and not through Source, which would put it under in/ and return
    // a path with separators.
    WriteHostFile(host_.root() / "here.bin", Pattern(300));
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, "here.bin"), 0);
    EXPECT_EQ(Record("here.bin").size, 300);
}

// 0x05 first stands for 0xE5 in a table: such a name would come back as another.
TEST_F(Transfer, NamesATableCannotHoldAreRefused) {
    // The dot also ends the last hex escape; a digit or a letter from a to f in its place would be
    // read as part of it.
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("\x05\xa5\xbd.mp3", Pattern(10)).c_str()), -2);
    EXPECT_TRUE(Listing().empty());
}

TEST_F(Transfer, AChainFragmentedIntoManyRunsRoundTrips) {
    // 36 one-block files, every other one deleted: 18 single-block holes.
    for (int i = 0; i < 36; ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, Pattern(100)).c_str()), 0);
    }
    // The odd-numbered files stay and keep the holes apart, so no two of them join into a longer
    // run.
    for (int i = 0; i < 36; i += 2) ASSERT_EQ(del_file_Flash(("f" + std::to_string(i)).c_str()), 1);
    // 30 blocks, the last one 7 bytes short: 18 go into the holes and the other 12 follow f35 in
    // one piece, which makes 19 runs.
    const auto bytes = Pattern(30 * 16384 - 7, 9);
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("frag.bin", bytes).c_str()), 0);
    ASSERT_EQ(LoadFat(), Status::Ok);
    const auto entry = FatSlot(FindChainSlot(Record("frag.bin").start_block));
    // A run takes 3 bytes, so the one with index 18 starts 54 bytes in. 0xFF there would mean that
    // it is unused, as it does for the next one.
    EXPECT_NE(entry[fat::kRuns + 3 * 18], 0xFF);  // the 19th run is in use
    EXPECT_EQ(entry[fat::kRuns + 3 * 18 + 3], 0xFF);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "frag.bin"), 0);
    EXPECT_EQ(Copied("frag.bin"), bytes);
}

TEST_F(Transfer, AChainThatWouldNeedATwentiethRunIsNotWritten) {
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(
            Write_A_File_To_Flash(nullptr, Source("f" + std::to_string(i), Pattern(1)).c_str()), 0);
    }
    // This leaves 20 single-block holes, one more than the 19 runs that the test above fills.
    for (int i = 0; i < 40; i += 2) ASSERT_EQ(del_file_Flash(("f" + std::to_string(i)).c_str()), 1);
    const int free_before = check_Flash_fat_space();
    // 21 blocks would need all 20 holes and one block behind them. The call still returns 0, so
    // the refusal has to be read from the entry's attribute and from the unchanged free space.
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("frag.bin", Pattern(21 * 16384)).c_str()), 0);
    EXPECT_EQ(Record("frag.bin").attribute, 0xFF);
    EXPECT_EQ(check_Flash_fat_space(), free_before);
}

class TwoChips : public PlayerTest {
  protected:
    // Two chips with different block sizes, 16384 bytes on chip 0 and 8192 on chip 1, so a size
    // taken from the wrong chip shows in the steps or the content.
    TwoChips() : PlayerTest(SimOptions{{{0xEC, 0x73}, {0xEC, 0xE3}}, {}}) {}
};

TEST_F(TwoChips, AFileSpanningBothChipsStepsByEachChipsBlockSize) {
    const int chip0_free = Media().space.chip_free_bytes[0];
    // Fills chip 0 to its last byte and needs three full blocks and 5 bytes on chip 1.
    const auto bytes = Pattern(static_cast<std::size_t>(chip0_free + 3 * 8192 + 5), 3);
    ASSERT_EQ(Write_A_File_To_Flash(window(), Source("span.mp3", bytes).c_str()), 0);
    ASSERT_FALSE(log_.steps.empty());
    EXPECT_EQ(log_.steps.front(), 16384);
    EXPECT_EQ(log_.steps.back(), 8192);
    ClearLog();
    ASSERT_EQ(Read_A_File_From_Flash(window(), "span.mp3"), 0);
    // A read steps a whole block for the last partial one, so the sum counts 8192 in place of the
    // final 5 bytes. The start value has type size_t, which keeps the sum in the type it is
    // compared with.
    EXPECT_EQ(std::accumulate(log_.steps.begin(), log_.steps.end(), std::size_t{0}),
              bytes.size() - 5 + 8192);
    EXPECT_EQ(Copied("span.mp3"), bytes);
}

TEST_F(TwoChips, ARecordingOnSixteenPageBlocksUnpacksWhole) {
    // Fill chip 0 so the recording lands on chip 1's 16-page blocks.
    const int chip0_free = Media().space.chip_free_bytes[0];
    ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source("fill.bin", Pattern(chip0_free)).c_str()), 0);
    // A block of 16 pages holds 16 times 504, or 8064, bytes of a recording. Three full blocks and
    // one byte make 49 pieces, the last of them alone in a fourth block.
    const auto bytes = Pattern(3 * 8064 + 1, 4);
    ASSERT_EQ(Write_A_File_To_Flash(window(), Source("r.pcm", bytes).c_str()), 0);
    // Makes sure of the setup: on chip 0 the recording would pass without touching a 16-page
    // block.
    EXPECT_EQ(ChipOf(Record("r.pcm").start_block), 1);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "r.pcm"), 0);
    EXPECT_EQ(Copied("r.pcm"), PaddedPcm(bytes));
}

}  // namespace
}  // namespace velk::test
