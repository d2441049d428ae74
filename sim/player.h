// The simulated player: the USB driver, the firmware and the NAND chips behind the
// link, in software. Everything it does is what the host sees on the three pipes.
//
// Contract of the pipes (every transfer is one call; `count` is what a driver reports):
//
//   pipe 3, write  a 64-byte command token (other lengths are taken and ignored):
//                    byte 0 opcode, byte 1 = 1 (a token without it is ignored),
//                    bytes 2..5 address LE32, 6..9 length LE32, 11..12 chip LE16.
//                  A token ends whatever the previous one left pending.
//     opcode 0     write setup. address = BlockAddress. The next `length` bytes on
//                  pipe 1 are programmed into that block from its first page on, one
//                  page per 512 bytes (a last partial page is padded with 0xFF).
//                  Bytes past the block's end, or for a block that does not exist,
//                  are taken and dropped. The block must have been erased first:
//                  a page programmed twice keeps the AND and counts a violation.
//     opcode 1     read. address = page within `chip`; the next reads on pipe 0
//                  deliver `length` bytes from consecutive pages of that chip, cut
//                  short at the chip's end. No such chip or page: nothing to read.
//     opcode 2     read id. 512-byte reply: byte 0 chip count, then maker and device
//                  code per chip, zeros after.
//     opcode 3     erase. address = BlockAddress; the block becomes all 0xFF.
//     opcode 4     bad-block query. 512-byte reply: the bad blocks as LE16
//                  BlockAddress values, ascending, then 0xFFFF to the end; with 256
//                  or more only the first 256 and no end mark.
//     other        ignored.
//   pipe 1, write  data for a pending write setup; count = bytes taken (at most what
//                  the setup still expects). With no write pending the player does not
//                  take it: the transfer fails.
//   pipe 0, read   the pending reply or page data; count = bytes delivered (at most the
//                  buffer; what is left stays pending). Nothing pending: fails.
//   other pipes    fail.
//
// Faults: a refused or failed transfer has no effect and reports count 0. When the
// power is cut (after N flash operations, see nand.h) the transfer that met the cut
// fails and so does every later one, as a device that has gone; RestorePower plugs it
// in again. Sleep1ms never waits: it advances the player's clock by 1 ms and records
// after how many transfers it fell.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/geometry.h"
#include "sim/nand.h"
#include "wire/pipes.h"
#include "wire/token.h"

namespace velk::sim {

struct PlayerConfig {
    std::vector<ChipId> chips{{0xEC, 0x73}};
    std::vector<std::uint16_t> bad_blocks;
    // When set, seeded_bad_count more bad blocks are drawn from this seed.
    std::optional<std::uint32_t> bad_seed;
    int seeded_bad_count = 0;
};

// A 1 ms pause, and how many transfers had been made before it.
struct Pause {
    std::uint64_t after_transfers = 0;
};

struct ChipStats {
    ChipId id;
    int blocks = 0;
    std::uint32_t erase_min = 0;
    std::uint32_t erase_median = 0;
    std::uint32_t erase_max = 0;
    std::uint64_t erase_total = 0;
};

// The NAND work the firmware has done for the host since the player was made: what the
// link meter prices. Only what reached the flash counts (a bad block's refusal does not).
struct NandWork {
    std::uint64_t page_programs = 0;
    std::uint64_t page_reads = 0;
    std::uint64_t erases = 0;
};

struct PlayerStats {
    std::vector<ChipStats> chips;
    std::uint64_t program_twice = 0;
    std::vector<std::uint16_t> bad_blocks;
};

PlayerStats StatsOf(const Nand& nand);

// The wire's facts in the firmware's own words; their values live in the wire layer.
namespace opcode {
inline constexpr std::uint8_t kWriteSetup = static_cast<std::uint8_t>(Opcode::WriteSetup);
inline constexpr std::uint8_t kRead = static_cast<std::uint8_t>(Opcode::Read);
inline constexpr std::uint8_t kReadId = static_cast<std::uint8_t>(Opcode::ReadId);
inline constexpr std::uint8_t kErase = static_cast<std::uint8_t>(Opcode::Erase);
inline constexpr std::uint8_t kBadBlocks = static_cast<std::uint8_t>(Opcode::BadBlockQuery);
}  // namespace opcode

inline constexpr std::size_t kTokenBytes = velk::kTokenBytes;
inline constexpr std::size_t kReplyBytes = velk::kReplyBytes;
inline constexpr int kCommandPipe = kPipeCommand;
inline constexpr int kDataOutPipe = kPipeDataOut;
inline constexpr int kDataInPipe = kPipeDataIn;
// Enough for any test; a long-lived player (a mount) must not grow without end.
inline constexpr std::size_t kMaxRecordedPauses = std::size_t{1} << 20;

class Player {
  public:
    // A blank player in memory. Null, with the reason in error, for a bad chip set.
    static std::unique_ptr<Player> InMemory(const PlayerConfig& config,
                                            std::string* error = nullptr);
    // A new blank image file; false with the reason when it cannot be made (bad
    // chip set, file exists, I/O error).
    static bool CreateImage(const std::string& path, const PlayerConfig& config,
                            std::string& error);
    // The player kept in an image, held by this process until destroyed. Null with
    // the reason ("player busy: ..." when another holder has it).
    static std::unique_ptr<Player> OpenImage(const std::string& path, std::string& error);
    // The figures of an image as it stands on disk, without holding it.
    static bool ReadImageStats(const std::string& path, PlayerStats& out, std::string& error);

    explicit Player(std::unique_ptr<Nand> nand);

    bool BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count);
    bool BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count);
    void Sleep1ms();

    // ---- Faults
    void RefuseAllTransfers(bool refuse = true) { refuse_all_ = refuse; }
    // Fails the transfer that transfers() counts as index (0 = the first ever made).
    void FailTransfer(std::uint64_t index) { fail_at_.insert(index); }
    void CutPowerAfter(std::uint64_t flash_operations, int partial_erase_pages = 0) {
        nand_->CutPowerAfter(flash_operations, partial_erase_pages);
    }
    // Power back and plugged in again; whatever was pending is lost.
    void RestorePower();
    bool vanished() const { return !nand_->powered(); }

    // ---- What happened
    std::uint64_t transfers() const { return transfers_; }
    // The first kMaxRecordedPauses pauses; the clock counts them all.
    const std::vector<Pause>& pauses() const { return pauses_; }
    std::uint64_t clock_ms() const { return clock_ms_; }
    // Tokens, data and reads the firmware could make no sense of.
    std::uint64_t protocol_errors() const { return protocol_errors_; }
    const NandWork& work() const { return work_; }
    Nand& nand() { return *nand_; }
    const Nand& nand() const { return *nand_; }
    PlayerStats Stats() const { return StatsOf(*nand_); }

  private:
    enum class Pending { None, Reply, Pages, Write };

    // Whether the transfer numbered transfers_ may go ahead; counts it either way.
    bool Admit();
    // Acts on a token; false when the power failed under it.
    bool TakeToken(std::span<const std::uint8_t> token);
    bool Erase(std::uint32_t address);
    void StartWrite(std::uint32_t address, std::uint32_t length);
    void StartRead(int chip, std::uint32_t page, std::uint32_t length);
    void ReplyReadId();
    void ReplyBadBlocks();
    // Takes data for the pending write; false when the power failed under it.
    bool TakeData(std::span<const std::uint8_t> data, std::uint32_t& taken);
    bool ProgramWritePage();
    std::uint32_t DeliverPages(std::span<std::uint8_t> buffer);

    std::unique_ptr<Nand> nand_;
    bool refuse_all_ = false;
    std::set<std::uint64_t> fail_at_;
    std::uint64_t transfers_ = 0;
    std::uint64_t clock_ms_ = 0;
    std::uint64_t protocol_errors_ = 0;
    std::vector<Pause> pauses_;
    NandWork work_;

    Pending pending_ = Pending::None;
    std::array<std::uint8_t, kReplyBytes> reply_{};
    std::size_t reply_at_ = 0;
    int read_chip_ = 0;
    std::uint64_t read_at_ = 0;  // byte offset within the chip
    std::uint64_t read_left_ = 0;
    int write_chip_ = -1;  // -1: the setup named no block; its data is dropped
    int write_block_ = 0;
    int write_page_ = 0;  // next page within the block
    std::uint64_t write_left_ = 0;
    std::array<std::uint8_t, kPageBytes> page_{};
    std::size_t page_fill_ = 0;
};

}  // namespace velk::sim
