// Honest NAND over a store: erasing sets a whole block to 0xFF, programming a page
// can only clear bits, and a page programmed twice without an erase between keeps
// the AND of both and is counted as a violation. Bad blocks neither erase nor
// program (each attempt is counted) and read as zeros, as a factory-marked block.
//
// Every page program and every erase is one flash operation. A power cut set for
// after N operations lets exactly N happen; the next one does not reach the flash
// (an erase may be left partly done, first pages first) and nothing after it does.
//
// Pages programmed one after another into erased pages of a block are collected and
// reach the store together, when the run ends: at the block's end, or before any other
// program, erase or power cut, and when the Nand is destroyed. Reads and the
// programmed state see collected pages as programmed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/image_layout.h"
#include "sim/store.h"

namespace velk::sim {

enum class FlashResult {
    Done,
    Refused,  // no such chip, page or block, or a bad block: nothing changed
    NoPower,  // the power is cut: nothing changed (or, for an erase at the cut, part)
};

class Nand {
  public:
    // store must hold layout.total_bytes bytes, its header already written.
    Nand(std::unique_ptr<Store> store, const ImageLayout& layout,
         std::span<const std::uint16_t> bad_blocks);
    ~Nand();
    Nand(const Nand&) = delete;
    Nand& operator=(const Nand&) = delete;

    int chip_count() const { return layout_.chip_count; }
    ChipId id(int chip) const { return layout_.ids[static_cast<std::size_t>(chip)]; }
    const ChipGeometry& geometry(int chip) const {
        return layout_.geometry[static_cast<std::size_t>(chip)];
    }
    const std::vector<std::uint16_t>& bad_blocks() const { return bad_list_; }
    bool HasChip(int chip) const { return chip >= 0 && chip < layout_.chip_count; }
    bool IsBad(int chip, int block) const;
    // A block that goes bad in use: from now on it reads as zeros, refuses programs and
    // erases, and the bad-block query lists it. Kept while this Nand lives (an image
    // file keeps the bad blocks it was made with). false when there is no such block,
    // it is bad already, or the query's 255 entries are full.
    bool GrowBadBlock(int chip, int block);

    // Page page of chip (counted over the chip) into out; false (out untouched) when
    // there is no such page.
    bool ReadPage(int chip, int page, std::span<std::uint8_t, kPageBytes> out) const;
    FlashResult ProgramPage(int chip, int page, std::span<const std::uint8_t, kPageBytes> data);
    FlashResult EraseBlock(int chip, int block);

    std::uint32_t EraseCount(int chip, int block) const;
    bool IsProgrammed(int chip, int page) const;
    std::uint64_t violations() const;
    std::uint64_t bad_block_attempts() const { return bad_block_attempts_; }
    std::uint64_t operations() const { return operations_; }

    // Power fails at the (operations() + n + 1)-th operation from now on; an erase met
    // by the cut still erases its first partial_erase_pages pages.
    void CutPowerAfter(std::uint64_t n, int partial_erase_pages = 0);
    void RestorePower();
    bool powered() const { return powered_ && host_error_.empty(); }
    // Why the host could not keep what the flash was given; "" while it can. From the
    // first such failure on the player acts as one whose power was cut, so that what
    // the host holds is what a cut at that moment would leave.
    const std::string& host_error() const { return host_error_; }

  private:
    bool ValidPage(int chip, int page) const;
    std::size_t GlobalPage(int chip, int page) const;
    std::size_t GlobalBlock(int chip, int block) const;
    std::size_t DataOffset(int chip, int page) const;
    enum class Power { On, CutHere, Off };
    // Whether the power holds for one more operation; ends it at the cut.
    Power TakeOperation();
    void CountErase(int chip, int block);
    void ErasePages(int chip, int first_page, int count);
    bool ProgrammedBit(int chip, int page) const;
    void SetProgrammedBit(int chip, int page);
    void ClearProgrammedBit(int chip, int page);
    // The stored form of a page: from the collected run when it is there.
    std::span<const std::uint8_t, kPageBytes> StoredPage(int chip, int page) const;
    void ProgramInPlace(int chip, int page, std::span<const std::uint8_t, kPageBytes> data);

    // ---- Collected pages
    bool InRun(int chip, int page) const;
    // Whether page comes next in the run and is still erased.
    bool ExtendsRun(int chip, int page) const;
    // Adds an erased page to the run (starting one when none is open); writes the run
    // out when the page ends its block.
    void Collect(int chip, int page, std::span<const std::uint8_t, kPageBytes> data);
    // Writes the run to the store and marks its pages programmed; false when the host
    // refused it (the pages stay erased).
    bool FlushRun();
    bool HostFailed();

    struct Run {
        int chip = -1;
        int first_page = 0;  // within the chip
        int count = 0;
        std::vector<std::uint8_t> stored;  // count pages, inverted as in the store
    };

    std::unique_ptr<Store> store_;
    ImageLayout layout_;
    std::vector<std::uint16_t> bad_list_;
    std::vector<bool> bad_;  // by global block
    std::uint64_t operations_ = 0;
    std::uint64_t bad_block_attempts_ = 0;
    bool powered_ = true;
    bool cut_armed_ = false;
    std::uint64_t cut_at_ = 0;
    int partial_erase_pages_ = 0;
    std::string host_error_;
    Run run_;
};

}  // namespace velk::sim
