// The undo journal on raw blocks: what it keeps, what it refuses, and that recovery
// survives its own interruption and a journal torn by the host.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "media/media_state.h"
#include "platform/journal_link.h"
#include "powercut/scenario.h"
#include "velk/velk.h"
#include "wire/byte_order.h"

namespace velk::test {
namespace {

constexpr int kBlock = 40;
constexpr int kBlockBytes = 8192;  // the small player's blocks

std::vector<unsigned char> Filled(unsigned seed) {
    return Pattern(kBlockBytes, seed);
}

std::vector<unsigned char> ReadRaw(int block) {
    std::vector<unsigned char> out(kBlockBytes);
    for (int p = 0; p < kBlockBytes / 512; ++p)
        FlashRead(0, block * 16 + p, out.data() + p * 512, 512);
    return out;
}

void Rewrite(int block, const std::vector<unsigned char>& bytes) {
    FlashErase(block);
    FlashBlockWrite(block, bytes.data());
}

class Journal : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_ = std::make_unique<SimPlayerFixture>(SmallPlayer());
        ASSERT_EQ(Read_Flash_Card_Id(), 1);  // the raw block writes need the geometry
        Rewrite(kBlock, Filled(1));
        Rewrite(kBlock + 1, Filled(2));
        path_ = sources_.JournalPath();
    }
    void TearDown() override { std::filesystem::remove(path_); }

    // A session that rewrites both blocks twice and is then cut by a power failure.
    void InterruptedSession() {
        ASSERT_EQ(velk_journal_begin(path_.c_str()), 1);
        Rewrite(kBlock, Filled(3));
        Rewrite(kBlock, Filled(4));
        Rewrite(kBlock + 1, Filled(5));
        sim_->player().CutPowerAfter(3);
        Rewrite(kBlock + 1, Filled(6));
        EXPECT_EQ(velk_journal_end(), 0);
        sim_->player().RestorePower();
        Replugged();
    }

    void Replugged() {
        Replug(*sim_);
        Read_Flash_Card_Id();
    }

    Sources sources_;
    std::unique_ptr<SimPlayerFixture> sim_;
    std::string path_;
};

TEST_F(Journal, RecoveryRestoresWhatBlocksHeldBeforeTheirFirstErase) {
    InterruptedSession();
    ASSERT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(velk_journal_recover(path_.c_str()), 1);
    EXPECT_EQ(ReadRaw(kBlock), Filled(1));
    EXPECT_EQ(ReadRaw(kBlock + 1), Filled(2));
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(velk_journal_recover(path_.c_str()), 0) << "nothing left to do";
    EXPECT_EQ(sim_->player().Stats().program_twice, 0u);
}

TEST_F(Journal, ACompleteSessionLeavesNoJournalAndChangesNothing) {
    ASSERT_EQ(velk_journal_begin(path_.c_str()), 1);
    Rewrite(kBlock, Filled(7));
    EXPECT_EQ(velk_journal_end(), 1);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(ReadRaw(kBlock), Filled(7));
    EXPECT_EQ(velk_journal_end(), 0) << "no session is running";
}

TEST_F(Journal, AnExistingJournalIsNeverOverwritten) {
    InterruptedSession();
    EXPECT_EQ(velk_journal_begin(path_.c_str()), 0);
    EXPECT_EQ(velk_journal_recover(path_.c_str()), 1);
    EXPECT_EQ(velk_journal_begin(path_.c_str()), 1);
    EXPECT_EQ(velk_journal_begin(path_.c_str()), 0) << "one session at a time";
    EXPECT_EQ(velk_journal_end(), 1);
}

TEST_F(Journal, AfterAFailedTransferNothingMoreReachesTheFlash) {
    ASSERT_EQ(velk_journal_begin(path_.c_str()), 1);
    sim_->player().FailTransfer(sim_->player().transfers());
    unsigned char page[512];
    FlashRead(0, 0, page, 512);  // the token is lost
    Rewrite(kBlock, Filled(8));
    EXPECT_EQ(velk_journal_end(), 0);
    EXPECT_EQ(ReadRaw(kBlock), Filled(1));
    EXPECT_EQ(velk_journal_recover(path_.c_str()), 1);
    EXPECT_EQ(ReadRaw(kBlock), Filled(1));
}

TEST_F(Journal, ACutDuringRecoveryIsRecoveredByRunningItAgain) {
    InterruptedSession();
    for (std::uint64_t k = 0; k < 40; k += 3) {
        sim_->player().CutPowerAfter(k, 8);
        const int first = velk_journal_recover(path_.c_str());
        sim_->player().RestorePower();
        Replugged();
        if (first == 1) break;
        EXPECT_EQ(first, -1);
        EXPECT_TRUE(std::filesystem::exists(path_)) << "kept for the next attempt";
    }
    if (std::filesystem::exists(path_)) {
        EXPECT_EQ(velk_journal_recover(path_.c_str()), 1);
    }
    EXPECT_EQ(ReadRaw(kBlock), Filled(1));
    EXPECT_EQ(ReadRaw(kBlock + 1), Filled(2));
}

TEST_F(Journal, ATornLastRecordIsLeftOutAndTheRestRestored) {
    InterruptedSession();
    const auto size = std::filesystem::file_size(path_);
    for (const std::uintmax_t cut : {std::uintmax_t{1}, std::uintmax_t{600}}) {
        SCOPED_TRACE(cut);
        Rewrite(kBlock, Filled(9));
        Rewrite(kBlock + 1, Filled(9));
        const std::string copy = path_ + ".torn";
        std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(copy, size - cut);
        EXPECT_EQ(velk_journal_recover(copy.c_str()), 1);
        EXPECT_EQ(ReadRaw(kBlock), Filled(1)) << "the first record is whole";
        EXPECT_EQ(ReadRaw(kBlock + 1), Filled(9)) << "the torn one is left out";
    }
}

TEST_F(Journal, AFileThatIsNoJournalIsLeftAlone) {
    {
        std::ofstream out(path_, std::ios::binary);
        out << "these are someone's notes";
    }
    EXPECT_EQ(velk_journal_recover(path_.c_str()), -1);
    EXPECT_TRUE(std::filesystem::exists(path_));
    EXPECT_EQ(ReadRaw(kBlock), Filled(1));
}

// The journal reads the chips by itself; it must take each, an unknown code's too, with
// the geometry the library's block operations use, or it would keep too little of a
// block (or pages of the next one).
TEST(JournalGeometry, RecordsEveryBlockWithThePagesTheLibraryGivesItsChip) {
    struct Case {
        std::uint8_t device;
        int pages;
    };
    for (const Case c : {Case{0xE3, 16}, Case{0xE6, 16}, Case{0x75, 32}, Case{0x79, 32},
                         Case{0x5A, 16}, Case{0x00, 16}}) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.device));
        SimOptions options;
        options.chips = {{0xEC, c.device}};
        SimPlayerFixture sim(options);
        ASSERT_EQ(Read_Flash_Card_Id(), 1);
        ASSERT_EQ(Media().chips[0].pages_per_block, c.pages);

        const Sources sources;
        const std::string path = sources.JournalPath();
        ASSERT_EQ(velk_journal_begin(path.c_str()), 1);
        FlashErase(kBlock);
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> journal{std::istreambuf_iterator<char>(in), {}};
        ASSERT_GE(journal.size(), platform::kJournalMagicBytes + 4);
        EXPECT_EQ(LoadLe16(journal, platform::kJournalMagicBytes), kBlock);
        EXPECT_EQ(LoadLe16(journal, platform::kJournalMagicBytes + 2), c.pages);
        EXPECT_EQ(velk_journal_end(), 1);
    }
}

}  // namespace
}  // namespace velk::test
