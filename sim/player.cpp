/*
 * Plays the device end of the link against a Nand. Each transfer is first numbered and admitted or
 * refused, then routed by pipe. A command token clears whatever was pending and sets up the next
 * exchange: a reply buffer, a page read position or a block write position. Later data transfers
 * move that position forward until nothing is left, so a token has to come before its data. The
 * chip statistics are computed separately, straight from a Nand.
 */
#include "sim/player.h"

#include <algorithm>

#include "wire/byte_order.h"

namespace velk::sim {

namespace {

constexpr std::size_t kMaxBadReplyEntries = kReplyBytes / 2;

}  // namespace

Player::Player(std::unique_ptr<Nand> nand) : nand_(std::move(nand)) {}

// The number is used up before any check, so refused transfers shift the index FailTransfer works
// with just as accepted ones do. Callers return at once on false, which leaves pending data intact
// for a retry.
bool Player::Admit() {
    const std::uint64_t index = transfers_++;
    if (refuse_all_ || vanished()) return false;
    return fail_at_.count(index) == 0;
}

// count stays 0 on every failing path, even when the power fails partway through the data and
// earlier pages of the same transfer were already programmed. An ignored token still succeeds and
// reports its full size.
bool Player::BulkWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t& count) {
    count = 0;
    if (!Admit()) return false;
    if (pipe == kCommandPipe) {
        if (!TakeToken(data)) return false;
        count = static_cast<std::uint32_t>(data.size());
        return true;
    }
    if (pipe == kDataOutPipe) {
        // A setup of length 0 leaves nothing pending, so data sent after it fails here, as does
        // data sent after the last expected byte.
        if (pending_ != Pending::Write) {
            ++protocol_errors_;
            return false;
        }
        std::uint32_t taken = 0;
        if (!TakeData(data, taken)) return false;
        count = taken;
        return true;
    }
    return false;
}

bool Player::BulkRead(int pipe, std::span<std::uint8_t> buffer, std::uint32_t& count) {
    count = 0;
    if (!Admit()) return false;
    if (pipe != kDataInPipe) return false;
    if (pending_ == Pending::Reply) {
        // A short buffer takes only its share: 64-byte reads empty a 512-byte reply in eight
        // transfers, and the eighth ends the pending state.
        const std::size_t n = std::min(buffer.size(), reply_.size() - reply_at_);
        std::copy_n(reply_.begin() + static_cast<std::ptrdiff_t>(reply_at_), n, buffer.begin());
        reply_at_ += n;
        if (reply_at_ == reply_.size()) pending_ = Pending::None;
        count = static_cast<std::uint32_t>(n);
        return true;
    }
    if (pending_ == Pending::Pages) {
        count = DeliverPages(buffer);
        if (read_left_ == 0) pending_ = Pending::None;
        return true;
    }
    ++protocol_errors_;
    return false;
}

void Player::Sleep1ms() {
    ++clock_ms_;
    if (pauses_.size() < kMaxRecordedPauses) pauses_.push_back({transfers_});
}

// Clearing pending_ is enough, because the read and write positions are used only while it is set
// and the next token sets them anew. Injected transfer failures stay in force.
void Player::RestorePower() {
    nand_->RestorePower();
    pending_ = Pending::None;
}

bool Player::TakeToken(std::span<const std::uint8_t> token) {
    // A write setup cut short leaves its last partial page unprogrammed, as the
    // firmware programs a page only once it has all of it.
    pending_ = Pending::None;
    // The size is tested first so that token[1] is never read from an empty span. The host sees
    // success; only the error counter tells.
    if (token.size() != kTokenBytes || token[1] != 1) {
        ++protocol_errors_;
        return true;
    }
    const std::uint32_t address = LoadLe32(token, 2);
    const std::uint32_t length = LoadLe32(token, 6);
    switch (token[0]) {
        case opcode::kWriteSetup:
            StartWrite(address, length);
            break;
        case opcode::kRead:
            StartRead(LoadLe16(token, 11), address, length);
            break;
        case opcode::kReadId:
            ReplyReadId();
            break;
        case opcode::kErase:
            return Erase(address);
        case opcode::kBadBlocks:
            ReplyBadBlocks();
            break;
        default:
            ++protocol_errors_;
            break;
    }
    return true;
}

// A refused erase, of a bad block for instance, still lets the token transfer succeed and counts
// as a protocol error. Only lost power fails the transfer.
bool Player::Erase(std::uint32_t address) {
    const FlashResult result = address > 0xFFFF
                                   ? FlashResult::Refused
                                   : nand_->EraseBlock(AddressChip(address), AddressBlock(address));
    if (result == FlashResult::Refused) ++protocol_errors_;
    if (result == FlashResult::Done) ++work_.erases;
    return result != FlashResult::NoPower;
}

void Player::StartWrite(std::uint32_t address, std::uint32_t length) {
    const int chip = AddressChip(address);
    const int block = AddressBlock(address);
    // HasChip must come before geometry, which indexes by chip without a check.
    const bool exists =
        address <= 0xFFFF && nand_->HasChip(chip) && block < nand_->geometry(chip).blocks;
    if (!exists) ++protocol_errors_;
    write_chip_ = exists ? chip : -1;
    write_block_ = block;
    write_page_ = 0;
    write_left_ = length;
    page_fill_ = 0;
    pending_ = length > 0 ? Pending::Write : Pending::None;
}

// Pages are assembled across transfers, with page_fill_ carrying a partial page over. With 700
// bytes expected and 1000 offered, n is 700: the first 512 program one page, the other 188 bring
// write_left_ to 0 and program a padded second one, and taken is 700.
bool Player::TakeData(std::span<const std::uint8_t> data, std::uint32_t& taken) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), write_left_));
    for (std::size_t at = 0; at < n;) {
        const std::size_t part = std::min(n - at, kPageBytes - page_fill_);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), part,
                    page_.begin() + static_cast<std::ptrdiff_t>(page_fill_));
        page_fill_ += part;
        at += part;
        write_left_ -= part;
        if (page_fill_ == kPageBytes || write_left_ == 0) {
            if (!ProgramWritePage()) return false;
        }
    }
    taken = static_cast<std::uint32_t>(n);
    if (write_left_ == 0) pending_ = Pending::None;
    return true;
}

bool Player::ProgramWritePage() {
    std::fill(page_.begin() + static_cast<std::ptrdiff_t>(page_fill_), page_.end(),
              std::uint8_t{0xFF});
    // Reset before any return, so that dropped pages also leave the buffer ready for the next one.
    page_fill_ = 0;
    if (write_chip_ < 0) return true;
    const int ppb = nand_->geometry(write_chip_).pages_per_block;
    if (write_page_ >= ppb) {
        ++protocol_errors_;  // more data than the block holds
        return true;
    }
    // With 32 pages per block, the fifth page of block 3 is 3 * 32 + 4 = 100. The position
    // advances even when the Nand refuses the page, so later data keeps its place; such a refusal
    // is neither counted as work nor as a protocol error.
    const int page = write_block_ * ppb + write_page_++;
    const FlashResult result = nand_->ProgramPage(write_chip_, page, page_);
    if (result == FlashResult::Done) ++work_.page_programs;
    if (result == FlashResult::NoPower) {
        pending_ = Pending::None;
        return false;
    }
    return true;
}

// On a bad chip or page, pending_ stays None as TakeToken left it, so the next read on the data
// pipe fails.
void Player::StartRead(int chip, std::uint32_t page, std::uint32_t length) {
    if (!nand_->HasChip(chip) ||
        page >= static_cast<std::uint32_t>(nand_->geometry(chip).pages())) {
        ++protocol_errors_;
        return;
    }
    read_chip_ = chip;
    read_at_ = static_cast<std::uint64_t>(page) * kPageBytes;
    read_left_ = std::min<std::uint64_t>(length, nand_->geometry(chip).bytes() - read_at_);
    if (read_left_ > 0) pending_ = Pending::Pages;
}

// An 800-byte buffer gets one whole page and 288 bytes of the next; the following call resumes at
// offset 288 of that page, reading it from the Nand again but not counting it again.
std::uint32_t Player::DeliverPages(std::span<std::uint8_t> buffer) {
    // A page past the chip's end reads as zeros.
    auto read_page = [this](int page_number, std::span<std::uint8_t, kPageBytes> out) {
        if (!nand_->ReadPage(read_chip_, page_number, out))
            std::fill(out.begin(), out.end(), std::uint8_t{0});
    };
    std::array<std::uint8_t, kPageBytes> page{};
    std::size_t delivered = 0;
    while (delivered < buffer.size() && read_left_ > 0) {
        const auto page_number = static_cast<int>(read_at_ / kPageBytes);
        const std::size_t within = read_at_ % kPageBytes;
        const std::size_t part = static_cast<std::size_t>(
            std::min<std::uint64_t>({buffer.size() - delivered, kPageBytes - within, read_left_}));
        // The firmware reads a page from the chip once, however many transfers carry it.
        if (within == 0) ++work_.page_reads;
        // A part of full page size implies within is 0, so no offset is needed here.
        if (part == kPageBytes) {
            // A whole page goes straight into the host's buffer.
            read_page(page_number, buffer.subspan(delivered).first<kPageBytes>());
        } else {
            read_page(page_number, page);
            std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(within), part,
                        buffer.begin() + static_cast<std::ptrdiff_t>(delivered));
        }
        delivered += part;
        read_at_ += part;
        read_left_ -= part;
    }
    return static_cast<std::uint32_t>(delivered);
}

void Player::ReplyReadId() {
    reply_.fill(0);
    reply_[0] = static_cast<std::uint8_t>(nand_->chip_count());
    for (int c = 0; c < nand_->chip_count(); ++c) {
        // Chip 0 fills bytes 1 and 2, chip 1 bytes 3 and 4.
        reply_[static_cast<std::size_t>(1 + 2 * c)] = nand_->id(c).maker;
        reply_[static_cast<std::size_t>(2 + 2 * c)] = nand_->id(c).device;
    }
    reply_at_ = 0;
    pending_ = Pending::Reply;
}

void Player::ReplyBadBlocks() {
    // The fill supplies the end mark: three bad blocks occupy bytes 0 to 5 and the rest stays
    // 0xFF.
    reply_.fill(0xFF);
    const std::vector<std::uint16_t>& bad = nand_->bad_blocks();
    const std::size_t n = std::min(bad.size(), kMaxBadReplyEntries);
    for (std::size_t i = 0; i < n; ++i) StoreLe16(reply_, 2 * i, bad[i]);
    reply_at_ = 0;
    pending_ = Pending::Reply;
}

// Each chip needs at least one block, since front() and back() require a non-empty vector.
PlayerStats StatsOf(const Nand& nand) {
    PlayerStats stats;
    for (int c = 0; c < nand.chip_count(); ++c) {
        ChipStats chip;
        chip.id = nand.id(c);
        chip.blocks = nand.geometry(c).blocks;
        std::vector<std::uint32_t> counts(static_cast<std::size_t>(chip.blocks));
        for (int b = 0; b < chip.blocks; ++b) {
            counts[static_cast<std::size_t>(b)] = nand.EraseCount(c, b);
            chip.erase_total += counts[static_cast<std::size_t>(b)];
        }
        std::sort(counts.begin(), counts.end());
        chip.erase_min = counts.front();
        chip.erase_max = counts.back();
        // For an even number of blocks this is the upper of the two middle values: counts 1, 2, 3,
        // 4 give 3.
        chip.erase_median = counts[counts.size() / 2];
        stats.chips.push_back(chip);
    }
    stats.program_twice = nand.violations();
    stats.bad_blocks = nand.bad_blocks();
    return stats;
}

}  // namespace velk::sim
