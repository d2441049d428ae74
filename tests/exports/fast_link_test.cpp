// The fast link mode: whole-block transfers leave the player and the host exactly as the
// paged ones do, with fewer transfers, and a failed transfer makes the next block read
// ask the chips again.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/link.h"
#include "device/primitives.h"
#include "exports/player_fixture.h"
#include "media/identify.h"
#include "media/media_state.h"
#include "platform/journal_link.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "velk/velk.h"
#include "wire/pipes.h"
#include "wire/token.h"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

// What a script left: every byte of the flash, the host files below the host folder
// and every result the script's calls gave.
struct Outcome {
    // The pages lie chip by chip, then page by page, so an offset means the same place in every
    // run on the same chips.
    std::vector<std::uint8_t> flash;
    std::map<std::string, std::vector<unsigned char>> host;
    std::vector<int> results;
    // Holds what the script cost. It is compared figure by figure, since some counts must match
    // between the two modes and others must drop.
    velk_meter meter{};
};

std::vector<std::uint8_t> FlashOf(const sim::Nand& nand) {
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, kPageBytes> page{};
    for (int c = 0; c < nand.chip_count(); ++c) {
        for (int p = 0; p < nand.geometry(c).pages(); ++p) {
            // A page for which ReadPage returns false goes in as zeros. Without the fill, the
            // buffer would still hold the previous page's bytes, and leaving the page out would
            // shift every later offset.
            if (!nand.ReadPage(c, p, page)) page.fill(0);
            bytes.insert(bytes.end(), page.begin(), page.end());
        }
    }
    return bytes;
}

// Names are taken relative to root, because each run has a temporary folder of its own and full
// paths would never match. A directory is entered as the single byte '/', so an empty or missing
// folder also shows as a difference.
std::map<std::string, std::vector<unsigned char>> HostFilesBelow(const fs::path& root) {
    std::map<std::string, std::vector<unsigned char>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        files[name] =
            entry.is_regular_file() ? ReadHostFile(entry.path()) : std::vector<unsigned char>{'/'};
    }
    return files;
}

using Script = std::function<void(const fs::path& host, std::vector<int>& results)>;

// Runs script on a freshly formatted 2-chip player, the link in the given mode from the
// format on, the meter counting the script alone.
Outcome RunScript(bool fast, const Script& script) {
    // The directories a script makes are stamped with the clock.
    platform::PinClock(1'700'000'000);
    HostTempFolder host;
    SimPlayerFixture sim({{{0xEC, 0x73}, {0xEC, 0x75}}, {}});
    velk_set_fast_link(fast ? 1 : 0);
    EXPECT_EQ(Low_Level_Format_Flash(), 1);
    EXPECT_GE(Read_Flash_Info(), 1);
    velk_meter_reset();
    Outcome out;
    script(host.root(), out.results);
    velk_meter_read(&out.meter);
    out.flash = FlashOf(sim.player().nand());
    out.host = HostFilesBelow(host.root());
    EXPECT_EQ(sim.player().protocol_errors(), 0u);
    // The link mode and the pinned clock outlast the fixtures made here, so both are put back. A
    // later test expects to find the mode at 0 when it first sets it.
    velk_set_fast_link(0);
    platform::PinClock(0);
    return out;
}

// Source files go below "in", apart from the copies that come back from the flash, which land
// directly in the host folder. A script can then remove "in" and leave only what the player
// returned. The seed picks the contents.
std::string Put(const fs::path& host, const std::string& name, std::size_t bytes, unsigned seed) {
    const fs::path path = host / "in" / name;
    WriteHostFile(path, Pattern(bytes, seed));
    // A file stored carries its host time: the same one in every run, September 2020.
    const auto since =
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(1'600'000'000);
    // The file clock may count from another epoch than the system clock, so the file's age is
    // measured on one and taken off the other. The two now() calls differ slightly, which rounding
    // down to the hour hides: 1'600'000'000 lies 26 min 40 s past a full hour, far from either
    // edge.
    fs::last_write_time(
        path, std::chrono::floor<std::chrono::hours>(fs::file_time_type::clock::now() - since));
    return path.string();
}

struct ScriptCase {
    const char* what;
    Script script;
};

// Each script runs twice, every time on a new player and an empty host folder, so the link mode is
// the one thing that differs between the two outcomes.
TEST(FastLink, LeavesTheFlashAndTheHostFilesAsThePagedLinkDoes) {
    const std::vector<ScriptCase> cases = {
        {"put files of a page, a block and several blocks",
         [](const fs::path& host, std::vector<int>& r) {
             r.push_back(Write_A_File_To_Flash(nullptr, Put(host, "a.mp3", 512, 1).c_str()));
             r.push_back(Write_A_File_To_Flash(nullptr, Put(host, "b.mp3", 16384, 2).c_str()));
             // 100'001 bytes are six full blocks of 16384 and 1697 bytes more, so this file ends
             // in a partly filled block, while the one before fills its block exactly.
             r.push_back(Write_A_File_To_Flash(nullptr, Put(host, "c.mp3", 100'001, 3).c_str()));
         }},
        {"put then get back",
         [](const fs::path& host, std::vector<int>& r) {
             r.push_back(Write_A_File_To_Flash(nullptr, Put(host, "song.mp3", 70'000, 4).c_str()));
             // With the source gone, the song found on the host afterwards can only be the copy
             // read from the flash.
             fs::remove_all(host / "in");
             r.push_back(Read_A_File_From_Flash(nullptr, "song.mp3"));
             r.push_back(Read_A_File_From_Flash(nullptr, "missing.mp3"));
         }},
        {"put then rm",
         [](const fs::path& host, std::vector<int>& r) {
             r.push_back(Write_A_File_To_Flash(nullptr, Put(host, "a.mp3", 40'000, 5).c_str()));
             r.push_back(Write_A_File_To_Flash(nullptr, Put(host, "b.mp3", 3'000, 6).c_str()));
             r.push_back(del_file_Flash("a.mp3"));
             // The second delete has no entry left to find. Its result is kept too, so both modes
             // must also refuse alike.
             r.push_back(del_file_Flash("a.mp3"));
         }},
        {"mkdir, a file inside, get it from there",
         [](const fs::path& host, std::vector<int>& r) {
             r.push_back(Make_Dir_Flash("Album"));
             r.push_back(Change_Dir_Flash("Album"));
             r.push_back(Write_A_File_To_Flash(nullptr, Put(host, "t.mp3", 33'000, 7).c_str()));
             fs::remove_all(host / "in");
             r.push_back(Read_A_File_From_Flash(nullptr, "t.mp3"));
             r.push_back(GetFDTNum_Flash());
         }},
        {"format over files",
         [](const fs::path& host, std::vector<int>& r) {
             r.push_back(Write_A_File_To_Flash(nullptr, Put(host, "a.mp3", 50'000, 8).c_str()));
             r.push_back(Low_Level_Format_Flash());
             // The tables are loaded again after the format, before the entries are counted.
             r.push_back(Read_Flash_Info());
             r.push_back(GetFDTNum_Flash());
         }},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome paged = RunScript(false, c.script);
        const Outcome fast = RunScript(true, c.script);
        EXPECT_EQ(fast.results, paged.results);
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would try to print two whole flash images
        // on a mismatch.
        EXPECT_TRUE(fast.flash == paged.flash) << "the flash differs";
        EXPECT_EQ(fast.host, paged.host);
        // The same NAND work and bytes, in fewer transfers.
        EXPECT_EQ(fast.meter.page_programs, paged.meter.page_programs);
        EXPECT_EQ(fast.meter.page_reads, paged.meter.page_reads);
        EXPECT_EQ(fast.meter.erases, paged.meter.erases);
        // Data in differs only by the identification replies no longer asked for.
        const auto replies_saved = paged.meter.tokens[2] - fast.meter.tokens[2];
        // If the paged run asks 10 times and the fast one once, the fast run must read exactly 9
        // replies less, and every other byte must still arrive.
        EXPECT_EQ(fast.meter.bytes[kPipeDataIn] + replies_saved * kReplyBytes,
                  paged.meter.bytes[kPipeDataIn]);
        EXPECT_EQ(fast.meter.bytes[kPipeDataOut], paged.meter.bytes[kPipeDataOut]);
        EXPECT_LT(fast.meter.transfers[kPipeDataIn], paged.meter.transfers[kPipeDataIn]);
        EXPECT_LT(fast.meter.tokens[1], paged.meter.tokens[1]) << "read tokens";
        EXPECT_LT(fast.meter.tokens[2], paged.meter.tokens[2]) << "identifications";
        EXPECT_LT(fast.meter.link_s[VELK_SPEED_FULL], paged.meter.link_s[VELK_SPEED_FULL]);
    }
}

TEST(FastLink, ABlockIsOneReadAndOneWriteAndTheChipsAreAskedOnce) {
    SimPlayerFixture sim;
    velk_set_fast_link(1);
    std::array<std::uint8_t, 16384> block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 13);
    // The reset comes before the chips are asked, so that this one identification is counted and
    // the totals below cover the whole sequence.
    velk_meter_reset();
    ASSERT_EQ(Read_Flash_Card_Id(), VELK_CHIPS_FOUND);
    // Programming NAND can only clear bits, so the block has to be erased first for the pattern to
    // read back unchanged.
    ASSERT_EQ(EraseBlock(40), Status::Ok);
    ASSERT_EQ(WriteBlock(40, block.data()), Status::Ok);
    std::array<std::uint8_t, 16384> back{};
    ASSERT_EQ(FlashBlockRead(40, back.data()), Status::Ok);
    ASSERT_EQ(FlashBlockRead(40, back.data()), Status::Ok);
    EXPECT_EQ(back, block);
    velk_meter m{};
    velk_meter_read(&m);
    EXPECT_EQ(m.tokens[0], 1u) << "one write setup";
    EXPECT_EQ(m.transfers[kPipeDataOut], 1u) << "the block in one transfer";
    EXPECT_EQ(m.bytes[kPipeDataOut], block.size());
    EXPECT_EQ(m.tokens[2], 1u) << "the chips asked once, for the write and both reads";
    EXPECT_EQ(m.tokens[1], 2u);
    EXPECT_EQ(m.transfers[kPipeDataIn], 3u) << "the reply, then one read per block";
    velk_set_fast_link(0);
}

TEST(FastLink, AFailedTransferMakesTheNextBlockReadAskTheChipsAgain) {
    struct FailCase {
        const char* what;
        std::function<void(SimPlayerFixture&)> fail;
    };
    const std::vector<FailCase> cases = {
        {"a read that fails",
         [](SimPlayerFixture& sim) {
             // Transfers are numbered from 0: after 10 of them, number 10 is the read token and 11
             // the data. This relies on the chips' answer being held from the earlier read of
             // block 0, as an identification would put its own token and reply first.
             sim.player().FailTransfer(sim.player().transfers() + 1);  // the data, after the token
             std::array<std::uint8_t, 16384> block{};
             EXPECT_EQ(FlashBlockRead(3, block.data()), Status::TransferFailed);
         }},
        {"a block write that fails",
         [](SimPlayerFixture& sim) {
             sim.player().FailTransfer(sim.player().transfers() + 1);  // the data
             std::array<std::uint8_t, 16384> block{};
             EXPECT_EQ(WriteBlock(60, block.data()), Status::TransferFailed);
         }},
        {"the link closed and opened again",
         [](SimPlayerFixture&) {
             // A failed ASSERT in here leaves only the lambda, and the test body goes on. The fast
             // mode is not set again after the reopening, as it is no part of the link's own
             // state.
             ASSERT_EQ(hCloseDevice(), 1);
             ASSERT_EQ(hOpenDevice(), 1);
         }},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.what);
        SimPlayerFixture sim;
        velk_set_fast_link(1);
        std::array<std::uint8_t, 16384> block{};
        // This first read makes the link hold the chips' answer. Without it, the single
        // identification counted below could be the first one ever asked and would say nothing
        // about the failure.
        ASSERT_EQ(FlashBlockRead(0, block.data()), Status::Ok);
        c.fail(sim);
        // Tokens sent by the failing step itself are left out, so the count covers just the two
        // reads that follow.
        velk_meter_reset();
        ASSERT_EQ(FlashBlockRead(0, block.data()), Status::Ok);
        ASSERT_EQ(FlashBlockRead(0, block.data()), Status::Ok);
        velk_meter m{};
        velk_meter_read(&m);
        EXPECT_EQ(m.tokens[2], 1u) << "asked again once, then held";
        velk_set_fast_link(0);
    }
}

TEST(FastLink, OffSendsThePagesAndAsksTheChipsBeforeEveryBlock) {
    SimPlayerFixture sim;
    // The call returns the mode that was set before: 0 here, then 1 when it is switched off again.
    EXPECT_EQ(velk_set_fast_link(1), 0);
    EXPECT_EQ(velk_set_fast_link(0), 1);
    std::array<std::uint8_t, 16384> block{};
    velk_meter_reset();
    ASSERT_EQ(FlashBlockRead(0, block.data()), Status::Ok);
    ASSERT_EQ(FlashBlockRead(0, block.data()), Status::Ok);
    velk_meter m{};
    velk_meter_read(&m);
    EXPECT_EQ(m.tokens[2], 2u);
    // Two blocks of 32 pages with one read token for each page, where the fast link needs 2 in
    // all.
    EXPECT_EQ(m.tokens[1], 64u);
}

// The undo journal looks only into erase tokens: a command cut short in whole blocks is
// recorded and rolled back as the paged one is.
TEST(FastLink, TheJournalRollsBackACommandCutShortInWholeBlocks) {
    // The flash after recovery, paged first and then in whole blocks, compared once both runs are
    // through. The clock needs no pinning here: no directory is made, and Put fixes the file's
    // time.
    std::vector<std::vector<std::uint8_t>> recovered;
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "whole blocks" : "paged");
        HostTempFolder host;
        TempDir dir;
        SimPlayerFixture sim;
        velk_set_fast_link(fast ? 1 : 0);
        ASSERT_EQ(Low_Level_Format_Flash(), 1);
        ASSERT_GE(Read_Flash_Info(), 1);
        // 60'000 bytes take four blocks, so the delete has a chain of several erases in which it
        // can be cut short.
        const std::string song = Put(host.root(), "keep.mp3", 60'000, 1);
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, song.c_str()), VELK_TRANSFER_DONE);
        const std::vector<std::uint8_t> before = FlashOf(sim.player().nand());
        const std::string journal = dir.File("undo");
        ASSERT_EQ(velk_journal_begin(journal.c_str()), VELK_JOURNAL_STARTED);
        sim.player().CutPowerAfter(3);  // within the chain's erases
        EXPECT_EQ(del_file_Flash("keep.mp3"), VELK_NOT_DELETED);
        // The delete did not finish, so its journal is kept. The recovery below depends on that
        // file.
        EXPECT_EQ(velk_journal_end(), VELK_JOURNAL_KEPT);
        sim.player().RestorePower();
        // Power returns first and the link is opened anew, since the recovery has to write to the
        // player through it.
        sim.Reopen();
        ASSERT_EQ(velk_journal_recover(journal.c_str()), VELK_JOURNAL_RECOVERED);
        EXPECT_TRUE(FlashOf(sim.player().nand()) == before) << "the flash as before the rm";
        recovered.push_back(FlashOf(sim.player().nand()));
        // The tables in memory may still be those of the broken delete, so they are read again
        // before the song is looked up.
        ASSERT_GE(Read_Flash_Info(), 1);
        fs::remove_all(host.root() / "in");
        EXPECT_EQ(Read_A_File_From_Flash(nullptr, "keep.mp3"), VELK_TRANSFER_DONE);
        EXPECT_EQ(ReadHostFile(host.root() / "keep.mp3"), Pattern(60'000, 1));
        velk_set_fast_link(0);
    }
    ASSERT_EQ(recovered.size(), 2u);
    // Each image already equals the one taken before its own delete. This adds that both modes had
    // stored the same flash to begin with.
    EXPECT_TRUE(recovered[0] == recovered[1]);
}

}  // namespace
}  // namespace velk::test
