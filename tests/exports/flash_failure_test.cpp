// One flash step that fails in the middle of a command, as a driver timeout or a cable
// pulled for a moment does it: the command stops at that step, says so with its
// failure result, and leaves nothing on the player that describes the step as done.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exports/player_fixture.h"
#include "media/bitmap.h"
#include "media/media_state.h"
#include "platform/platform.h"
#include "wire/byte_order.h"

namespace velk::test {
namespace {

enum class Step { Erase, WriteSetup, Page, Read };

// The one transfer to fail: the erase or the write setup of a block, page `page` of a
// block write, or the data of the read of page `page` of a block (chip 0, 32 pages).
struct Fault {
    Step step = Step::Erase;
    int block = 0;
    int page = 0;
    bool hit = false;
    int tokens_after = 0;  // erase and write setup tokens sent after the failure
};

class FaultLink final : public platform::Link {
  public:
    FaultLink(std::unique_ptr<platform::Link> inner, std::shared_ptr<Fault> fault)
        : inner_(std::move(inner)), fault_(std::move(fault)) {}

    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) override {
        if (pipe == 3 && data.size() == 64) {
            opcode_ = data[0];
            address_ = static_cast<int>(LoadLe32(data, 2));
            pages_sent_ = 0;
            const bool flash_change = opcode_ == 0 || opcode_ == 3;
            if (fault_->hit && flash_change) ++fault_->tokens_after;
            if ((fault_->step == Step::Erase && opcode_ == 3) ||
                (fault_->step == Step::WriteSetup && opcode_ == 0)) {
                if (Hit(address_ == fault_->block)) return Refuse(count);
            }
        } else if (pipe == 1 && opcode_ == 0) {
            const int page = pages_sent_++;
            if (fault_->step == Step::Page &&
                Hit(address_ == fault_->block && page == fault_->page))
                return Refuse(count);
        }
        return inner_->BulkWrite(pipe, data, count);
    }
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) override {
        const bool ours = pipe == 0 && opcode_ == 1 && fault_->step == Step::Read &&
                          address_ == fault_->block * 32 + fault_->page;
        if (Hit(ours)) {
            // The reply is lost: the player's data stays pending and is thrown away by
            // the next token.
            opcode_ = 0xFF;
            return Refuse(count);
        }
        return inner_->BulkRead(pipe, buffer, count);
    }
    void Sleep1ms() override { inner_->Sleep1ms(); }

  private:
    bool Hit(bool matches) {
        if (!matches || fault_->hit) return false;
        fault_->hit = true;
        return true;
    }
    static bool Refuse(std::uint32_t& count) {
        count = 0;
        return false;
    }

    std::unique_ptr<platform::Link> inner_;
    std::shared_ptr<Fault> fault_;
    std::uint8_t opcode_ = 0xFF;
    int address_ = 0;
    int pages_sent_ = 0;
};

class FlashFailure : public PlayerTest {
  protected:
    void Put(const std::string& name, std::size_t size, unsigned seed = 1) {
        ASSERT_EQ(Write_A_File_To_Flash(nullptr, Source(name, Pattern(size, seed)).c_str()), 0)
            << name;
    }
    // From now on the transfer that fault names fails once.
    std::shared_ptr<Fault> Arm(Fault fault) {
        auto shared = std::make_shared<Fault>(fault);
        EXPECT_TRUE(platform::RewrapLink(Media().device_handle, [&](auto inner) {
            return std::make_unique<FaultLink>(std::move(inner), shared);
        }));
        return shared;
    }
    static int FirstFreeBlock() {
        Read_Flash_Info();
        return FindFreeBlock();
    }
    static std::vector<std::string> FsckKinds(int repair) {
        std::vector<std::string> kinds;
        velk_fsck(
            repair,
            [](void* ctx, const char* kind, const char*, const char*, int, int) {
                static_cast<std::vector<std::string>*>(ctx)->push_back(kind);
            },
            &kinds);
        return kinds;
    }
};

// The old way on: the file listed with the bytes after the lost page one page early,
// or its blocks half written. Now the chain goes back, erased, and nothing is committed.
TEST_F(FlashFailure, AFileWhoseBlockWriteFailsIsNeitherListedNorKept) {
    const std::pair<const char*, Fault> cases[] = {
        {"a page of the second block", {Step::Page, 1, 8}},
        {"the write setup of the second block", {Step::WriteSetup, 1, 0}},
        {"the last page of the last block", {Step::Page, 2, 31}},
    };
    Put("keep.bin", 20000, 3);
    const int free_before = check_Flash_fat_space();
    for (const auto& [what, fault] : cases) {
        SCOPED_TRACE(what);
        Fault at = fault;
        at.block += FirstFreeBlock();
        const auto armed = Arm(at);
        EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("new.bin", Pattern(40000, 5)).c_str()),
                  VELK_TRANSFER_FAILED);
        EXPECT_TRUE(armed->hit);
        EXPECT_EQ(Listing(), std::vector<std::string>{"keep.bin"});
        EXPECT_EQ(check_Flash_fat_space(), free_before);
        ASSERT_EQ(Read_A_File_From_Flash(nullptr, "keep.bin"), VELK_TRANSFER_DONE);
        EXPECT_EQ(Copied("keep.bin"), Pattern(20000, 3));
    }
    // The same file goes in whole once the flash takes it.
    Put("new.bin", 40000, 5);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "new.bin"), VELK_TRANSFER_DONE);
    EXPECT_EQ(Copied("new.bin"), Pattern(40000, 5));
}

// The directory table's erase refused: written anyway, the root would have come out as
// the AND of the old and the new table. The commit stops before any table is written.
TEST_F(FlashFailure, ARefusedTableEraseStopsTheCommitBeforeAnythingIsWritten) {
    LeavesDamage();  // the streamed blocks hold data while the bitmap calls them free
    Put("keep.bin", 100, 3);
    const int free_before = check_Flash_fat_space();
    const auto armed = Arm({Step::Erase, Media().fdt_block_list[0]});
    EXPECT_EQ(Write_A_File_To_Flash(nullptr, Source("new.bin", Pattern(30000)).c_str()),
              VELK_TRANSFER_FAILED);
    EXPECT_TRUE(armed->hit);
    EXPECT_EQ(armed->tokens_after, 0) << "no table or system block written after it";
    EXPECT_EQ(Listing(), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(check_Flash_fat_space(), free_before);
    EXPECT_EQ(sim_->player().Stats().program_twice, 0u);
    EXPECT_EQ(FsckKinds(1), std::vector<std::string>{"free-not-erased"});
    EXPECT_TRUE(FsckKinds(0).empty());
}

// A block of the chain that could not be erased must not be given back as free: the
// next file written there would come out as the AND of both.
TEST_F(FlashFailure, ADeleteWhoseEraseFailsKeepsTheEntry) {
    Put("a.bin", 5000, 1);
    Put("b.bin", 6000, 2);
    const int free_before = check_Flash_fat_space();
    const auto armed = Arm({Step::Erase, Record("a.bin").start_block});
    EXPECT_EQ(del_file_Flash("a.bin"), VELK_NOT_DELETED);
    EXPECT_TRUE(armed->hit);
    EXPECT_EQ(armed->tokens_after, 0);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"a.bin", "b.bin"}));
    EXPECT_EQ(check_Flash_fat_space(), free_before);
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "a.bin"), VELK_TRANSFER_DONE);
    EXPECT_EQ(Copied("a.bin"), Pattern(5000, 1));
    EXPECT_EQ(del_file_Flash("a.bin"), VELK_DELETED);
    EXPECT_EQ(Listing(), std::vector<std::string>{"b.bin"});
}

TEST_F(FlashFailure, ADirectoryWhoseParentTableIsNotErasedIsNotMade) {
    ASSERT_EQ(Make_Dir_Flash("kept"), VELK_MKDIR_MADE);
    const int free_before = check_Flash_fat_space();
    const auto armed = Arm({Step::Erase, Media().fdt_block_list[0]});
    EXPECT_EQ(Make_Dir_Flash("fresh"), VELK_MKDIR_NOT_MADE);
    EXPECT_TRUE(armed->hit);
    EXPECT_EQ(armed->tokens_after, 0);
    EXPECT_EQ(Listing(), std::vector<std::string>{"kept"});
    EXPECT_EQ(check_Flash_fat_space(), free_before);
}

TEST_F(FlashFailure, ARenameWhoseTableWriteFailsIsNotReportedDone) {
    LeavesDamage();  // the root block is erased and half written
    Put("a.bin", 100);
    Arm({Step::Page, Media().fdt_block_list[0], 0});
    EXPECT_EQ(ReName_Flash("a.bin", "b.bin"), VELK_NOT_RENAMED);
}

// A page that does not arrive reads as zeros; those zeros are not the file's bytes.
TEST_F(FlashFailure, AReadWhosePageIsLostFails) {
    Put("a.bin", 40000, 4);
    const int start = Record("a.bin").start_block;
    {
        const auto armed = Arm({Step::Read, start + 1, 5});
        EXPECT_EQ(Read_A_File_From_Flash(nullptr, "a.bin"), VELK_TRANSFER_FAILED);
        EXPECT_TRUE(armed->hit);
    }
    {
        const auto armed = Arm({Step::Read, start, 0});
        std::vector<unsigned char> buffer(100);
        EXPECT_EQ(velk_read_range("a.bin", 0, buffer.data(), 100), VELK_RANGE_NO_PLAYER);
        EXPECT_TRUE(armed->hit);
    }
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "a.bin"), VELK_TRANSFER_DONE);
    EXPECT_EQ(Copied("a.bin"), Pattern(40000, 4));
}

// With a page of the root lost, the root reads as ending early: a repair from that
// would drop every entry after it.
TEST_F(FlashFailure, ACheckWhoseReadFailsRepairsNothing) {
    for (int i = 0; i < 8; ++i) Put("f" + std::to_string(i), 100, static_cast<unsigned>(i));
    const auto armed = Arm({Step::Read, Media().fdt_block_list[0], 0});
    EXPECT_EQ(velk_fsck(1, nullptr, nullptr), VELK_FSCK_NO_PLAYER);
    EXPECT_TRUE(armed->hit);
    EXPECT_EQ(armed->tokens_after, 0) << "nothing repaired";
    EXPECT_EQ(GetFDTNum_Flash(), 8);
}

TEST_F(FlashFailure, AFormatWhoseFirstEraseIsRefusedLeavesThePlayerAsItWas) {
    Put("a.bin", 30000, 6);
    const auto armed = Arm({Step::Erase, Media().fdt_block_list[0]});
    EXPECT_EQ(Low_Level_Format_Flash(), VELK_FORMAT_FAILED);
    EXPECT_TRUE(armed->hit);
    EXPECT_EQ(armed->tokens_after, 0);
    ASSERT_GE(Read_Flash_Info(), 1);
    EXPECT_EQ(Listing(), std::vector<std::string>{"a.bin"});
    ASSERT_EQ(Read_A_File_From_Flash(nullptr, "a.bin"), VELK_TRANSFER_DONE);
    EXPECT_EQ(Copied("a.bin"), Pattern(30000, 6));
}

}  // namespace
}  // namespace velk::test
