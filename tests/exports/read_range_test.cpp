// Random access to entries: every byte range reads what a copy to the host holds,
// only the blocks a range covers are fetched, and the figures of entries and of
// the volume agree with the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exports/player_fixture.h"

namespace velk::test {
namespace {

class ReadRange : public PlayerTest {
  protected:
    // Stores bytes as name in the current directory.
    void Put(const std::string& name, const std::vector<unsigned char>& bytes) {
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, bytes).c_str()), 0) << name;
    }
    // What a copy to the host holds.
    std::vector<unsigned char> Get(const std::string& name) {
        EXPECT_EQ(Read_A_File_From_Flash(nullptr, name.c_str()), 0) << name;
        return Copied(name);
    }
    static std::vector<unsigned char> Range(const std::string& name, long long offset, int length,
                                            int* result = nullptr) {
        std::vector<unsigned char> out(static_cast<std::size_t>(length), 0xAA);
        const int n = velk_read_range(name.c_str(), offset, out.data(), length);
        if (result != nullptr) *result = n;
        out.resize(static_cast<std::size_t>(std::max(n, 0)));
        return out;
    }
    static velk_entry Info(const std::string& name) {
        velk_entry e{};
        EXPECT_EQ(velk_entry_info(name.c_str(), &e), 1) << name;
        return e;
    }
    std::uint64_t Transfers() { return sim_->player().transfers(); }
};

struct Sample {
    const char* name;
    std::size_t bytes;
};

// On 16384-byte blocks: 16128 bytes of a recording fill one block; 505 bytes
// need a second page; 16129 a second block.
const Sample kSamples[] = {
    {"empty.bin", 0},     {"one.bin", 1},      {"block.bin", 16384}, {"odd.txt", 20000},
    {"song.mp3", 100000}, {"empty.pcm", 0},    {"page.pcm", 504},    {"page1.pcm", 505},
    {"full.pcm", 16128},  {"over.pcm", 16129}, {"long.PCM", 50000},
};

TEST_F(ReadRange, EveryWindowReadsWhatTheHostCopyHolds) {
    for (std::size_t i = 0; i < std::size(kSamples); ++i) {
        Put(kSamples[i].name, Pattern(kSamples[i].bytes, static_cast<unsigned>(i + 1)));
    }
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.name);
        const std::vector<unsigned char> copy = Get(s.name);
        const long long size = static_cast<long long>(copy.size());
        EXPECT_EQ(Info(s.name).size, size);

        // Whole, in pieces that fall across pages and blocks at every phase.
        std::vector<unsigned char> whole;
        for (long long at = 0; at < size + 4099; at += 4099) {
            const auto piece = Range(s.name, at, 4099);
            whole.insert(whole.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(whole, copy);

        // Windows at the seams: pieces, pages, blocks and the end.
        const long long seams[] = {0, 503, 504, 511, 16127, 16128, 16383, 16384, size - 1, size};
        for (const long long at : seams) {
            if (at < 0) continue;
            const auto got = Range(s.name, at, 3);
            const auto from = std::min(at, size);
            const auto to = std::min(at + 3, size);
            EXPECT_EQ(got, std::vector<unsigned char>(copy.begin() + from, copy.begin() + to))
                << "at " << at;
        }
        int result = -9;
        EXPECT_TRUE(Range(s.name, size + 100, 10, &result).empty());
        EXPECT_EQ(result, 0);
    }
}

TEST_F(ReadRange, FetchesOnlyTheBlocksTheRangeCovers) {
    Put("big.bin", Pattern(8 * 16384));
    const auto t0 = Transfers();
    Range("big.bin", 8 * 16384, 1);  // at the end: tables only
    const auto tables = Transfers() - t0;
    const auto t1 = Transfers();
    Range("big.bin", 10, 1);
    const auto one_block = Transfers() - t1 - tables;
    ASSERT_GT(one_block, 0u);
    const auto t2 = Transfers();
    Range("big.bin", 5 * 16384 + 7, 100);
    EXPECT_EQ(Transfers() - t2, tables + one_block);
    const auto t3 = Transfers();
    Range("big.bin", 3 * 16384 - 1, 2);  // across a block boundary
    EXPECT_EQ(Transfers() - t3, tables + 2 * one_block);
}

// The layout is the writer's: a rename does not make a plain file a recording
// or a recording a plain file.
TEST_F(ReadRange, ARenamedEntryReadsAsItWasWritten) {
    const auto text = Pattern(3000, 7);
    const auto voice = Pattern(1008, 8);
    Put("notes.txt", text);
    Put("voice.pcm", voice);
    ASSERT_EQ(ReName_Flash("notes.txt", "notes.pcm"), 1);
    ASSERT_EQ(ReName_Flash("voice.pcm", "voice.bin"), 1);
    EXPECT_EQ(Range("notes.pcm", 0, 10000), text);
    EXPECT_EQ(Info("notes.pcm").size, 3000);
    EXPECT_EQ(Range("voice.bin", 0, 10000), voice);
    EXPECT_EQ(Info("voice.bin").kind, 0xE6);
}

TEST_F(ReadRange, EntryFiguresComeFromTheChain) {
    Put("odd.txt", Pattern(20000));
    Put("rec.pcm", Pattern(16129));
    ASSERT_EQ(Make_Dir_Flash("Music"), 1);

    const velk_entry file = Info("odd.txt");
    EXPECT_STREQ(file.name, "odd.txt");
    EXPECT_EQ(file.kind, 0xEE);
    EXPECT_EQ(file.stored_size, 20000);
    EXPECT_EQ(file.blocks, 2);
    EXPECT_EQ(file.allocated, 2 * 16384);
    EXPECT_GT(file.write_time, 0);

    const velk_entry rec = Info("rec.pcm");
    EXPECT_EQ(rec.stored_size, 33 * 512);
    EXPECT_EQ(rec.size, 33 * 504);
    EXPECT_EQ(rec.blocks, 2);

    const velk_entry dir = Info("Music");
    EXPECT_EQ(dir.attribute & 0x10, 0x10);
    EXPECT_EQ(dir.size, 0);
    EXPECT_EQ(dir.blocks, 1);

    std::vector<velk_entry> all(2);
    EXPECT_EQ(velk_list_entries(all.data(), 2), 3);  // more than there is room for
    EXPECT_STREQ(all[1].name, "rec.pcm");
    EXPECT_EQ(all[1].size, rec.size);
    EXPECT_EQ(velk_list_entries(nullptr, 0), 3);
}

TEST_F(ReadRange, RefusalsNameTheirReason) {
    Put("a.bin", Pattern(100));
    ASSERT_EQ(Make_Dir_Flash("Dir"), 1);
    unsigned char buffer[8];
    velk_entry e{};
    EXPECT_EQ(velk_read_range("missing", 0, buffer, 8), -2);
    EXPECT_EQ(velk_read_range("a.b", 0, buffer, 8), -2);  // whole names only
    EXPECT_EQ(velk_read_range("Dir", 0, buffer, 8), -4);
    EXPECT_EQ(velk_read_range("a.bin", -1, buffer, 8), -3);
    EXPECT_EQ(velk_read_range("a.bin", 0, nullptr, 8), -3);
    EXPECT_EQ(velk_read_range(nullptr, 0, buffer, 8), -3);
    EXPECT_EQ(velk_read_range("a.bin", 0, buffer, -1), -3);
    EXPECT_EQ(velk_entry_info("missing", &e), -2);
    EXPECT_EQ(velk_entry_info("a.bin", nullptr), -3);

    // A player that stops answering is not an empty file or a missing entry.
    sim_->player().RefuseAllTransfers();
    EXPECT_EQ(velk_read_range("a.bin", 0, buffer, 8), -1);
    EXPECT_EQ(velk_entry_info("a.bin", &e), -1);
    EXPECT_EQ(velk_list_entries(&e, 1), -1);
    velk_volume v{};
    EXPECT_EQ(velk_volume_info(&v), -1);
    sim_->player().RefuseAllTransfers(false);
}

TEST_F(ReadRange, EntriesOfTheCurrentSubdirectory) {
    ASSERT_EQ(Make_Dir_Flash("Music"), 1);
    ASSERT_EQ(Change_Dir_Flash("Music"), 1);
    const int music = velk_current_directory();
    EXPECT_NE(music, 0);
    const auto inner = Pattern(777, 3);
    Put("inner.bin", inner);
    EXPECT_EQ(Range("inner.bin", 700, 100),
              std::vector<unsigned char>(inner.begin() + 700, inner.end()));
    std::vector<velk_entry> all(8);
    ASSERT_EQ(velk_list_entries(all.data(), 8), 3);
    EXPECT_STREQ(all[0].name, ".");
    EXPECT_EQ(all[0].start_block, music);
    ASSERT_EQ(Change_Dir_Flash(".."), 1);
    EXPECT_EQ(velk_current_directory(), 0);
    EXPECT_EQ(velk_read_range("inner.bin", 0, nullptr, 0), -2);
}

TEST_F(ReadRange, VolumeFiguresFollowTheBitmap) {
    velk_volume before{};
    ASSERT_EQ(velk_volume_info(&before), 1);
    EXPECT_EQ(before.block_bytes, 16384);
    EXPECT_EQ(before.total_blocks, 1024);
    EXPECT_EQ(static_cast<long long>(before.free_blocks) * before.block_bytes, before.free_bytes);
    Put("three.bin", Pattern(2 * 16384 + 1));
    velk_volume after{};
    ASSERT_EQ(velk_volume_info(&after), 1);
    EXPECT_EQ(after.free_blocks, before.free_blocks - 3);
    EXPECT_EQ(after.free_bytes, check_Flash_fat_space());
}

}  // namespace
}  // namespace velk::test
