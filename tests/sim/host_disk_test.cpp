// The host under the player: a disk that refuses a write, and an image left behind by a
// process killed inside a flush. The player must end as a power cut would leave it and
// say what the host did; an erase must leave its block erased whatever the file holds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "sim/image_layout.h"
#include "sim/player.h"
#include "support/in_child.h"
#include "support/temp_dir.h"
#include "wire_helpers.h"

namespace velk::sim {
namespace {

using namespace testing;  // the wire helpers
using test::InChild;
using ::testing::HasSubstr;
using ::testing::Values;

constexpr ChipId kChip{0xEC, 0x76};  // 32 pages of 512 bytes to a block
constexpr std::size_t kBlockBytes = 32 * 512;

// A store in memory that refuses every write once its budget of bytes is spent, as a
// disk that fills up.
class FillingStore final : public Store {
  public:
    FillingStore(std::unique_ptr<Store> inner, std::size_t budget)
        : inner_(std::move(inner)), budget_(budget) {}
    std::span<std::uint8_t> bytes() override { return inner_->bytes(); }
    std::span<const std::uint8_t> bytes() const override { return inner_->bytes(); }
    bool Discard(std::uint64_t offset, std::uint64_t length) override {
        return inner_->Discard(offset, length);
    }
    bool Write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (data.size() > budget_) {
            error_ = HostWriteReason("the player image 'test.img'", ENOSPC);
            return false;
        }
        budget_ -= data.size();
        return inner_->Write(offset, data);
    }

  private:
    std::unique_ptr<Store> inner_;
    std::size_t budget_;
};

std::unique_ptr<Player> PlayerOnDisk(std::size_t budget) {
    const ImageLayout layout = LayoutFor(std::vector<ChipId>{kChip});
    auto store = std::make_unique<FillingStore>(MakeMemoryStore(layout.total_bytes), budget);
    WriteHeader(store->bytes(), ImageHeader{{kChip}, {}}, layout);
    return std::make_unique<Player>(
        std::make_unique<Nand>(std::move(store), layout, std::span<const std::uint16_t>{}));
}

TEST(FullHostDisk, TheRefusedWriteEndsThePlayerAsACutAndSaysWhy) {
    auto player = PlayerOnDisk(2 * kBlockBytes);
    ASSERT_TRUE(WriteBlock(*player, 1, Pattern(kBlockBytes, 1)));
    ASSERT_TRUE(WriteBlock(*player, 2, Pattern(kBlockBytes, 2)));
    EXPECT_EQ(player->nand().host_error(), "");
    // The third block's pages are collected and reach the store at the block's end.
    EXPECT_FALSE(WriteBlock(*player, 3, Pattern(kBlockBytes, 3)));
    EXPECT_THAT(player->nand().host_error(), HasSubstr("the host disk is full"));
    EXPECT_TRUE(player->vanished());
    EXPECT_FALSE(Send(*player, Token(opcode::kErase, 1, 0))) << "nothing after it goes out";

    // What the host kept is what a cut there leaves: the blocks before it whole, the
    // refused one erased, none marked programmed over bytes the store never took.
    const Nand& nand = player->nand();
    std::array<std::uint8_t, kPageBytes> page{};
    for (int p = 0; p < 32; ++p) {
        EXPECT_FALSE(nand.IsProgrammed(0, 3 * 32 + p)) << p;
        ASSERT_TRUE(nand.ReadPage(0, 3 * 32 + p, page));
        EXPECT_EQ(std::count(page.begin(), page.end(), 0xFF), 512) << p;
    }
    const std::vector<std::uint8_t> first = Pattern(kBlockBytes, 1);
    for (int p = 0; p < 32; ++p) {
        ASSERT_TRUE(nand.ReadPage(0, 32 + p, page));
        EXPECT_TRUE(std::equal(page.begin(), page.end(), first.begin() + p * 512)) << p;
    }
}

// A page programmed a second time is written through the store too: on a full disk
// it is refused like any other write, never written into a hole behind its back.
TEST(FullHostDisk, AProgramOverAProgrammedPageIsRefusedToo) {
    auto player = PlayerOnDisk(kBlockBytes);
    ASSERT_TRUE(WriteBlock(*player, 1, Pattern(kBlockBytes, 1)));
    EXPECT_FALSE(WriteBlock(*player, 1, Pattern(512, 2)));
    EXPECT_THAT(player->nand().host_error(), HasSubstr("the host disk is full"));
}

// A real full disk: a small memory file system, where even reading a hole through a
// mapping needs space. Needs the right to mount; skipped without it.
class SmallDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
        mount_ = dir_.File("disk");
        std::filesystem::create_directory(mount_);
        if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=2m") != 0)
            GTEST_SKIP() << "cannot mount a small disk here";
        mounted_ = true;
        path_ = mount_ + "/player.img";
    }
    void TearDown() override {
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    }
    // Takes every byte the disk has left.
    void Fill() const {
        std::ofstream filler(mount_ + "/filler", std::ios::binary);
        const std::vector<char> chunk(4096, 'x');
        while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
        }
    }

    test::TempDir dir_;
    std::string mount_;
    std::string path_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, AFullDiskFailsWritesWithItsReasonAndKeepsReadsGoing) {
    PlayerConfig config;
    config.chips = {kChip};
    std::string error;
    ASSERT_TRUE(Player::CreateImage(path_, config, error)) << error;
    {
        auto player = Player::OpenImage(path_, error);
        ASSERT_NE(player, nullptr) << error;
        ASSERT_TRUE(WriteBlock(*player, 1, Pattern(kBlockBytes, 1)));
    }
    Fill();
    EXPECT_EQ(
        InChild([&] {
            std::string e;
            auto player = Player::OpenImage(path_, e);
            if (!player) return 1;
            // Pages never written are holes: reading them needs no disk.
            if (ReadPages(*player, 0, 500 * 32, kBlockBytes) !=
                std::vector<std::uint8_t>(kBlockBytes, 0xFF))
                return 2;
            if (ReadPages(*player, 0, 32, kBlockBytes) != Pattern(kBlockBytes, 1)) return 3;
            for (std::uint16_t b = 10; b < 400; ++b) {
                if (!WriteBlock(*player, b, Pattern(kBlockBytes, 4))) break;
            }
            if (player->nand().host_error().find("the host disk is full") == std::string::npos)
                return 4;
            return 0;
        }),
        0);
    // Erasing needs no disk: it gives the disk back.
    std::filesystem::remove(mount_ + "/filler");
    auto player = Player::OpenImage(path_, error);
    ASSERT_NE(player, nullptr) << error;
    EXPECT_EQ(ReadPages(*player, 0, 32, kBlockBytes), Pattern(kBlockBytes, 1));
}

TEST_F(SmallDisk, AnImageThatCannotBeMadeOnAFullDiskIsNotLeftBehind) {
    Fill();
    PlayerConfig config;
    config.chips = {kChip};
    std::string error;
    EXPECT_EQ(InChild([&] {
                  std::string e;
                  return Player::CreateImage(path_, config, e) ? 1 : 0;
              }),
              0);
    EXPECT_FALSE(Player::CreateImage(path_, config, error));
    EXPECT_THAT(error, HasSubstr("the host disk is full"));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

// An image in which a process was killed inside a flush: its data and its record of
// programmed pages disagree. Either way round, the next erase leaves the block erased
// and the block takes a fresh program without a violation.
struct KilledFlush {
    const char* name;
    bool data_written;    // the pages' bytes reached the file
    bool marked_written;  // the record of programmed pages says so
};

class KilledFlushCase : public ::testing::TestWithParam<KilledFlush> {};

TEST_P(KilledFlushCase, TheNextEraseLeavesTheBlockErased) {
    const KilledFlush& c = GetParam();
    test::TempDir dir;
    const std::string path = dir.File("player.img");
    PlayerConfig config;
    config.chips = {kChip};
    std::string error;
    ASSERT_TRUE(Player::CreateImage(path, config, error)) << error;
    const ImageLayout layout = LayoutFor(std::vector<ChipId>{kChip});
    constexpr std::uint16_t kBlock = 7;
    {
        // What the killed process left, written into the file as it would have.
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (c.data_written) {
            const std::vector<std::uint8_t> stored(kBlockBytes, 0x5A);  // kept inverted
            ASSERT_EQ(::pwrite(fd, stored.data(), stored.size(),
                               static_cast<off_t>(layout.data_at + kBlock * kBlockBytes)),
                      static_cast<ssize_t>(stored.size()));
        }
        if (c.marked_written) {
            const std::vector<std::uint8_t> bits(4, 0xFF);  // 32 pages
            ASSERT_EQ(::pwrite(fd, bits.data(), bits.size(),
                               static_cast<off_t>(layout.programmed_at + kBlock * 4)),
                      4);
        }
        ::close(fd);
    }
    const std::vector<std::uint8_t> erased(kBlockBytes, 0xFF);
    {
        auto player = Player::OpenImage(path, error);
        ASSERT_NE(player, nullptr) << error;
        ASSERT_TRUE(Send(*player, Token(opcode::kErase, kBlock, 0)));
        EXPECT_EQ(ReadPages(*player, 0, kBlock * 32u, kBlockBytes), erased);
    }
    {
        // Erased in the file itself, not only hidden from reads.
        std::vector<std::uint8_t> stored(kBlockBytes, 0xAA);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, stored.data(), stored.size(),
                          static_cast<off_t>(layout.data_at + kBlock * kBlockBytes)),
                  static_cast<ssize_t>(stored.size()));
        ::close(fd);
        EXPECT_EQ(stored, std::vector<std::uint8_t>(kBlockBytes, 0));
    }
    auto player = Player::OpenImage(path, error);
    ASSERT_NE(player, nullptr) << error;
    EXPECT_EQ(ReadPages(*player, 0, kBlock * 32u, kBlockBytes), erased) << "in a new process";
    ASSERT_TRUE(WriteBlock(*player, kBlock, Pattern(kBlockBytes, 8)));
    EXPECT_EQ(ReadPages(*player, 0, kBlock * 32u, kBlockBytes), Pattern(kBlockBytes, 8));
    EXPECT_EQ(player->nand().violations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Store, KilledFlushCase,
                         Values(KilledFlush{"DataWithoutItsRecord", true, false},
                                KilledFlush{"RecordWithoutItsData", false, true},
                                KilledFlush{"BothWritten", true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velk::sim
