#include "sim/nand.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "wire/byte_order.h"

namespace velk::sim {

namespace {

// The store holds the inverse of every page (erased pages stay holes of zeros). Every
// page the host reads or programs passes through here: 32 bytes a step, through a small
// array the compiler keeps in vector registers (a word at a time took twice as long, a
// copy of the whole page through the stack longer still).
void InvertPage(std::span<const std::uint8_t, kPageBytes> from,
                std::span<std::uint8_t, kPageBytes> to) {
    constexpr std::size_t kStep = 32;
    static_assert(kPageBytes % kStep == 0);
    for (std::size_t at = 0; at < kPageBytes; at += kStep) {
        std::array<std::uint64_t, kStep / sizeof(std::uint64_t)> words;
        std::memcpy(words.data(), from.data() + at, kStep);
        for (std::uint64_t& word : words) word = ~word;
        std::memcpy(to.data() + at, words.data(), kStep);
    }
}

}  // namespace

Nand::Nand(std::unique_ptr<Store> store, const ImageLayout& layout,
           std::span<const std::uint16_t> bad_blocks)
    : store_(std::move(store)),
      layout_(layout),
      bad_list_(MergeBadBlocks(bad_blocks)),
      bad_(layout.total_blocks, false) {
    for (const std::uint16_t address : bad_list_) {
        const int chip = AddressChip(address);
        const int block = AddressBlock(address);
        if (HasChip(chip) && block < geometry(chip).blocks) {
            bad_[GlobalBlock(chip, block)] = true;
        }
    }
    int largest_block = 0;
    for (int c = 0; c < chip_count(); ++c)
        largest_block = std::max(largest_block, geometry(c).block_bytes());
    run_.stored.resize(static_cast<std::size_t>(largest_block));
}

Nand::~Nand() {
    FlushRun();
}

bool Nand::IsBad(int chip, int block) const {
    if (!HasChip(chip) || block < 0 || block >= geometry(chip).blocks) return false;
    return bad_[GlobalBlock(chip, block)];
}

bool Nand::GrowBadBlock(int chip, int block) {
    // The query's reply holds 256 values, the last of them the end mark.
    constexpr std::size_t kMaxListed = 255;
    if (!HasChip(chip) || block < 0 || block >= geometry(chip).blocks || IsBad(chip, block))
        return false;
    if (bad_list_.size() >= kMaxListed) return false;
    FlushRun();
    bad_[GlobalBlock(chip, block)] = true;
    const std::uint16_t address = MakeBlockAddress(chip, block);
    bad_list_.insert(std::lower_bound(bad_list_.begin(), bad_list_.end(), address), address);
    return true;
}

bool Nand::ValidPage(int chip, int page) const {
    return HasChip(chip) && page >= 0 && page < geometry(chip).pages();
}

std::size_t Nand::GlobalPage(int chip, int page) const {
    return layout_.first_page[static_cast<std::size_t>(chip)] + static_cast<std::size_t>(page);
}

std::size_t Nand::GlobalBlock(int chip, int block) const {
    return layout_.first_block[static_cast<std::size_t>(chip)] + static_cast<std::size_t>(block);
}

std::size_t Nand::DataOffset(int chip, int page) const {
    return layout_.data_at + GlobalPage(chip, page) * kPageBytes;
}

bool Nand::ProgrammedBit(int chip, int page) const {
    const std::size_t bit = GlobalPage(chip, page);
    return (store_->bytes()[layout_.programmed_at + bit / 8] >> (bit % 8)) & 1;
}

void Nand::SetProgrammedBit(int chip, int page) {
    const std::size_t bit = GlobalPage(chip, page);
    std::uint8_t& programmed = store_->bytes()[layout_.programmed_at + bit / 8];
    programmed = static_cast<std::uint8_t>(programmed | (1u << (bit % 8)));
}

void Nand::ClearProgrammedBit(int chip, int page) {
    const std::size_t bit = GlobalPage(chip, page);
    std::uint8_t& programmed = store_->bytes()[layout_.programmed_at + bit / 8];
    programmed = static_cast<std::uint8_t>(programmed & ~(1u << (bit % 8)));
}

bool Nand::IsProgrammed(int chip, int page) const {
    if (!ValidPage(chip, page)) return false;
    return InRun(chip, page) || ProgrammedBit(chip, page);
}

std::uint32_t Nand::EraseCount(int chip, int block) const {
    if (!HasChip(chip) || block < 0 || block >= geometry(chip).blocks) return 0;
    return LoadLe32(store_->bytes(), layout_.erase_counts_at + 4 * GlobalBlock(chip, block));
}

std::uint64_t Nand::violations() const {
    return LoadViolations(store_->bytes());
}

bool Nand::ReadPage(int chip, int page, std::span<std::uint8_t, kPageBytes> out) const {
    if (!ValidPage(chip, page)) return false;
    if (IsBad(chip, page / geometry(chip).pages_per_block)) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return true;
    }
    // An erased page is not read from the store: on some hosts even reading a hole
    // of a mapped file needs disk, and a full disk would end the process.
    if (!IsProgrammed(chip, page)) {
        std::fill(out.begin(), out.end(), std::uint8_t{0xFF});
        return true;
    }
    InvertPage(StoredPage(chip, page), out);
    return true;
}

Nand::Power Nand::TakeOperation() {
    if (!powered()) return Power::Off;
    if (cut_armed_ && operations_ == cut_at_) {
        powered_ = false;
        return Power::CutHere;
    }
    ++operations_;
    return Power::On;
}

std::span<const std::uint8_t, kPageBytes> Nand::StoredPage(int chip, int page) const {
    if (InRun(chip, page)) {
        const auto at = static_cast<std::size_t>(page - run_.first_page) * kPageBytes;
        return std::span<const std::uint8_t>(run_.stored).subspan(at).first<kPageBytes>();
    }
    return store_->bytes().subspan(DataOffset(chip, page)).first<kPageBytes>();
}

FlashResult Nand::ProgramPage(int chip, int page, std::span<const std::uint8_t, kPageBytes> data) {
    if (!ValidPage(chip, page)) return FlashResult::Refused;
    const bool extends = ExtendsRun(chip, page);
    if (!extends && !FlushRun()) return FlashResult::NoPower;
    if (TakeOperation() != Power::On) {
        FlushRun();  // what was programmed before the cut is on the flash
        return FlashResult::NoPower;
    }
    if (IsBad(chip, page / geometry(chip).pages_per_block)) {
        ++bad_block_attempts_;
        return FlashResult::Refused;
    }
    if (extends || !ProgrammedBit(chip, page)) {
        Collect(chip, page, data);
    } else {
        ProgramInPlace(chip, page, data);
    }
    return powered() ? FlashResult::Done : FlashResult::NoPower;
}

// A page programmed again: counted, and the flash keeps the AND of both.
void Nand::ProgramInPlace(int chip, int page, std::span<const std::uint8_t, kPageBytes> data) {
    const Bytes all = store_->bytes();
    StoreViolations(all, LoadViolations(all) + 1);
    // Inverted storage: clearing a bit of the data sets it in the store. Written through
    // the store: the page may lie over a hole the host must find disk for.
    std::array<std::uint8_t, kPageBytes> stored{};
    const std::size_t at = DataOffset(chip, page);
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(at), kPageBytes, stored.begin());
    for (std::size_t i = 0; i < kPageBytes; ++i) {
        stored[i] = static_cast<std::uint8_t>(stored[i] | static_cast<std::uint8_t>(~data[i]));
    }
    if (!store_->Write(at, stored)) HostFailed();
}

bool Nand::HostFailed() {
    if (host_error_.empty()) {
        host_error_ =
            store_->error().empty() ? "the host could not keep the player's data" : store_->error();
    }
    return false;
}

bool Nand::InRun(int chip, int page) const {
    return run_.count > 0 && chip == run_.chip && page >= run_.first_page &&
           page < run_.first_page + run_.count;
}

bool Nand::ExtendsRun(int chip, int page) const {
    return run_.count > 0 && chip == run_.chip && page == run_.first_page + run_.count &&
           page % geometry(chip).pages_per_block != 0 && !ProgrammedBit(chip, page);
}

void Nand::Collect(int chip, int page, std::span<const std::uint8_t, kPageBytes> data) {
    if (run_.count == 0) {
        run_.chip = chip;
        run_.first_page = page;
    }
    // An erased page is all zeros in the store, so programming it stores the inverse.
    const auto at = static_cast<std::size_t>(run_.count) * kPageBytes;
    InvertPage(data, std::span<std::uint8_t>(run_.stored).subspan(at).first<kPageBytes>());
    ++run_.count;
    if ((page + 1) % geometry(chip).pages_per_block == 0) FlushRun();
}

// The pages are marked before their data goes out: a process killed between the two
// leaves pages marked programmed over erased bytes, which the next erase clears, not
// data under pages marked erased, which reads would hide and nothing would clear.
bool Nand::FlushRun() {
    if (run_.count == 0) return true;
    const int first = run_.first_page;
    const int count = run_.count;
    run_.count = 0;
    for (int p = first; p < first + count; ++p) SetProgrammedBit(run_.chip, p);
    const auto length = static_cast<std::size_t>(count) * kPageBytes;
    if (store_->Write(DataOffset(run_.chip, first),
                      std::span<const std::uint8_t>(run_.stored).first(length))) {
        return true;
    }
    for (int p = first; p < first + count; ++p) ClearProgrammedBit(run_.chip, p);
    return HostFailed();
}

void Nand::ErasePages(int chip, int first_page, int count) {
    const std::size_t at = DataOffset(chip, first_page);
    const std::size_t length = static_cast<std::size_t>(count) * kPageBytes;
    // Pages never programmed since their erase are zeros already (most often holes):
    // zeroing them again would cost disk, and even reading them costs page faults.
    // The store is still asked, for bytes a killed process left there unmarked.
    bool any_programmed = false;
    for (int p = first_page; p < first_page + count && !any_programmed; ++p) {
        any_programmed = ProgrammedBit(chip, p);
    }
    if ((any_programmed || store_->MayHoldData(at, length)) && !store_->Discard(at, length)) {
        HostFailed();
        return;
    }
    for (int p = first_page; p < first_page + count; ++p) ClearProgrammedBit(chip, p);
}

void Nand::CountErase(int chip, int block) {
    const std::size_t at = layout_.erase_counts_at + 4 * GlobalBlock(chip, block);
    const Bytes all = store_->bytes();
    StoreLe32(all, at, LoadLe32(all, at) + 1);
}

FlashResult Nand::EraseBlock(int chip, int block) {
    if (!HasChip(chip) || block < 0 || block >= geometry(chip).blocks) return FlashResult::Refused;
    const int ppb = geometry(chip).pages_per_block;
    if (!FlushRun()) return FlashResult::NoPower;
    const Power power = TakeOperation();
    if (power == Power::CutHere && partial_erase_pages_ > 0 && !IsBad(chip, block)) {
        CountErase(chip, block);
        ErasePages(chip, block * ppb, std::min(partial_erase_pages_, ppb));
    }
    if (power != Power::On) return FlashResult::NoPower;
    if (IsBad(chip, block)) {
        ++bad_block_attempts_;
        return FlashResult::Refused;
    }
    CountErase(chip, block);
    ErasePages(chip, block * ppb, ppb);
    return powered() ? FlashResult::Done : FlashResult::NoPower;
}

void Nand::CutPowerAfter(std::uint64_t n, int partial_erase_pages) {
    cut_armed_ = true;
    cut_at_ = operations_ + n;
    partial_erase_pages_ = partial_erase_pages;
}

void Nand::RestorePower() {
    powered_ = true;
    cut_armed_ = false;
    partial_erase_pages_ = 0;
}

}  // namespace velk::sim
