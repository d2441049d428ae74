// The undo journal on raw blocks: what it keeps, what it refuses, and that recovery
// survives its own interruption and a journal torn by the host.
#include <gtest/gtest.h>

#include <array>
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

// A commit names its table blocks ahead: the first of their erases keeps them all, and
// what each held before the command is what a cut gives back, erased or not.
TEST_F(Journal, BlocksNamedAheadAreAllKeptAtTheFirstOfTheirErases) {
    ASSERT_EQ(velk_journal_begin(path_.c_str()), 1);
    const std::array<std::uint16_t, 3> ahead{kBlock, kBlock + 1, kBlock};
    platform::RecordAheadOfErases(ahead);
    Rewrite(kBlock, Filled(3));
    velk_journal_info info{};
    ASSERT_EQ(velk_journal_inspect(path_.c_str(), &info), 1);
    EXPECT_EQ(info.records, 2) << "each block once, the one not yet erased too";
    Rewrite(kBlock, Filled(4));
    Rewrite(kBlock + 1, Filled(5));
    ASSERT_EQ(velk_journal_inspect(path_.c_str(), &info), 1);
    EXPECT_EQ(info.records, 2) << "nothing recorded twice";
    sim_->player().CutPowerAfter(0);
    Rewrite(kBlock + 1, Filled(6));
    EXPECT_EQ(velk_journal_end(), 0);
    sim_->player().RestorePower();
    Replugged();
    EXPECT_EQ(velk_journal_recover(path_.c_str()), 1);
    EXPECT_EQ(ReadRaw(kBlock), Filled(1));
    EXPECT_EQ(ReadRaw(kBlock + 1), Filled(2));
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

// The journal's head as the session writes it when it names nothing: the magic, the
// count, flags and fingerprint 0, two empty names, their FNV-1a.
std::vector<unsigned char> HeadCounting(std::uint32_t count) {
    std::vector<unsigned char> head(platform::kJournalMagic,
                                    platform::kJournalMagic + platform::kJournalMagicBytes);
    head.resize(platform::kJournalHeadBytes);
    StoreLe32(head, platform::kJournalMagicBytes, count);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i + 4 < head.size(); ++i) hash = (hash ^ head[i]) * 16777619u;
    StoreLe32(head, head.size() - 4, hash);
    return head;
}

// The earlier kind's head: the magic, the count, their FNV-1a.
std::vector<unsigned char> EarlierHeadCounting(std::uint32_t count) {
    std::vector<unsigned char> head(platform::kJournalMagicV2,
                                    platform::kJournalMagicV2 + platform::kJournalMagicBytes);
    head.resize(head.size() + 8);
    StoreLe32(head, platform::kJournalMagicBytes, count);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < platform::kJournalMagicBytes + 4; ++i)
        hash = (hash ^ head[i]) * 16777619u;
    StoreLe32(head, platform::kJournalMagicBytes + 4, hash);
    return head;
}

// A cut while the last record was being appended (before the head counted it: its erase
// never went out) leaves that record out and restores the rest; a journal damaged
// anywhere else restores nothing, and is kept.
TEST_F(Journal, ADamagedJournalIsNeverHalfAppliedAndACutTailIsLeftOut) {
    InterruptedSession();
    std::vector<unsigned char> whole;
    {
        std::ifstream in(path_, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t head = HeadCounting(0).size();
    const std::size_t record = (whole.size() - head) / 2;
    ASSERT_EQ(head + 2 * record, whole.size()) << "two records of one block each";
    const auto cut_to = [&](std::size_t n) {
        return std::vector<unsigned char>(whole.begin(),
                                          whole.begin() + static_cast<std::ptrdiff_t>(n));
    };
    const auto flipped = [&](std::size_t at) {
        std::vector<unsigned char> bytes = whole;
        bytes[at] ^= 0x01;
        return bytes;
    };
    // The journal as it stands while its second record is appended, cut n bytes short.
    const auto uncounted_tail = [&](std::size_t short_by) {
        std::vector<unsigned char> bytes = cut_to(whole.size() - short_by);
        const std::vector<unsigned char> h = HeadCounting(1);
        std::copy(h.begin(), h.end(), bytes.begin());
        return bytes;
    };
    // The same records under the earlier kind's head, counting the first only, a byte
    // of that record flipped when flip_at is not 0.
    const auto earlier = [&](std::size_t flip_at) {
        std::vector<unsigned char> bytes = EarlierHeadCounting(1);
        bytes.insert(bytes.end(), whole.begin() + static_cast<std::ptrdiff_t>(head), whole.end());
        if (flip_at > 0) bytes[EarlierHeadCounting(1).size() + flip_at] ^= 0x01;
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        int result;
        bool first_restored;
    };
    const Case cases[] = {
        {"cut to 0 bytes", cut_to(0), VELK_JOURNAL_DAMAGED, false},
        {"cut to 5 bytes", cut_to(5), VELK_JOURNAL_DAMAGED, false},
        {"cut to 12 bytes", cut_to(12), VELK_JOURNAL_DAMAGED, false},
        {"cut inside the head", cut_to(head - 1), VELK_JOURNAL_DAMAGED, false},
        {"cut to half", cut_to(whole.size() / 2), VELK_JOURNAL_DAMAGED, false},
        {"cut after the first record", cut_to(head + record), VELK_JOURNAL_DAMAGED, false},
        {"last counted record cut by 1", cut_to(whole.size() - 1), VELK_JOURNAL_DAMAGED, false},
        {"a byte of the head flipped", flipped(head - 6), VELK_JOURNAL_DAMAGED, false},
        {"a byte of the first record flipped", flipped(head + 100), VELK_JOURNAL_DAMAGED, false},
        {"a byte of the last record flipped", flipped(whole.size() - 100), VELK_JOURNAL_DAMAGED,
         false},
        {"uncounted tail whole", uncounted_tail(0), 1, true},
        {"uncounted tail cut by 1", uncounted_tail(1), 1, true},
        {"uncounted tail cut by 600", uncounted_tail(600), 1, true},
        {"uncounted tail of its head only", uncounted_tail(record - 8), 1, true},
        {"uncounted tail cut to nothing", uncounted_tail(record), 1, true},
        {"the earlier kind, whole", earlier(0), 1, true},
        {"the earlier kind, its first record flipped", earlier(100), VELK_JOURNAL_DAMAGED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rewrite(kBlock, Filled(9));
        Rewrite(kBlock + 1, Filled(9));
        const std::string copy = path_ + ".case";
        {
            std::ofstream out(copy, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(c.bytes.data()),
                      static_cast<std::streamsize>(c.bytes.size()));
        }
        EXPECT_EQ(velk_journal_recover(copy.c_str()), c.result);
        EXPECT_EQ(ReadRaw(kBlock), c.first_restored ? Filled(1) : Filled(9));
        EXPECT_EQ(ReadRaw(kBlock + 1), Filled(9)) << "the second record is never applied";
        EXPECT_EQ(std::filesystem::exists(copy), c.result != 1) << "a damaged journal is kept";
        std::filesystem::remove(copy);
    }
    EXPECT_EQ(velk_journal_recover(path_.c_str()), 1) << "the whole journal still applies";
    EXPECT_EQ(ReadRaw(kBlock), Filled(1));
    EXPECT_EQ(ReadRaw(kBlock + 1), Filled(2));
}

#if !defined(_WIN32)
// A link planted at the journal's name, or at the name it is made under, is never
// written through: what it points to keeps its bytes.
TEST_F(Journal, APlantedLinkIsNeverFollowed) {
    const std::string target = path_ + ".target";
    {
        std::ofstream out(target, std::ios::binary);
        out << "someone's file";
    }
    for (const std::string& name : {path_, path_ + ".new"}) {
        SCOPED_TRACE(name);
        std::filesystem::create_symlink(target, name);
        const bool at_journal = name == path_;
        EXPECT_EQ(velk_journal_begin(path_.c_str()), at_journal ? 0 : 1);
        if (!at_journal) {
            Rewrite(kBlock, Filled(3));
            EXPECT_EQ(velk_journal_end(), 1);
        }
        EXPECT_FALSE(std::filesystem::is_symlink(path_ + ".new"));
        std::filesystem::remove(name);
        std::ifstream in(target, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone's file");
    }
    std::filesystem::remove(target);
    std::filesystem::create_symlink(path_ + ".nowhere", path_);
    EXPECT_EQ(velk_journal_begin(path_.c_str()), 0) << "a dangling link is refused too";
    EXPECT_FALSE(std::filesystem::exists(path_ + ".nowhere"));
    std::filesystem::remove(path_);
}
#endif

// Of no known kind, it is taken as a journal whose magic is damaged.
TEST_F(Journal, AFileThatIsNoJournalIsLeftAlone) {
    {
        std::ofstream out(path_, std::ios::binary);
        out << "these are someone's notes";
    }
    EXPECT_EQ(velk_journal_recover(path_.c_str()), VELK_JOURNAL_DAMAGED);
    velk_journal_info info{};
    EXPECT_EQ(velk_journal_inspect(path_.c_str(), &info), VELK_JOURNAL_DAMAGED);
    EXPECT_EQ(velk_journal_recover_named(path_.c_str(), "a player", 1), VELK_JOURNAL_DAMAGED);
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
        ASSERT_GE(journal.size(), platform::kJournalHeadBytes + 4);
        EXPECT_EQ(LoadLe16(journal, platform::kJournalHeadBytes), kBlock);
        EXPECT_EQ(LoadLe16(journal, platform::kJournalHeadBytes + 2), c.pages);
        EXPECT_EQ(velk_journal_end(), 1);
    }
}

}  // namespace
}  // namespace velk::test
