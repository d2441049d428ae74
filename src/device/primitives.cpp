#include "device/primitives.h"

#include <algorithm>
#include <cstring>

#include "device/link.h"
#include "media/media_state.h"
#include "platform/platform.h"

namespace velk {
namespace {

bool SendToken(CommandToken& t) {
    std::uint32_t count = 0;
    return BulkTransfer(t.data(), kTokenBytes, kPipeCommand, count, Direction::Write) == 1;
}

// The count the driver reported; ok tells whether it completed the read at all.
int ReadReply(std::uint8_t* buffer, int length, bool& ok) {
    std::uint32_t count = 0;
    ok = BulkTransfer(buffer, length, kPipeDataIn, count, Direction::Read) == 1;
    return static_cast<int>(count);
}

bool SendReadToken(int chip, int page, int length) {
    CommandToken t =
        MakeToken(Opcode::Read, static_cast<std::uint32_t>(page),
                  static_cast<std::uint32_t>(length), static_cast<std::uint16_t>(chip));
    return SendToken(t);
}

// The commands that carry only an opcode and wait for a 512-byte reply.
int QueryWithReply(Opcode opcode, std::span<std::uint8_t, kReplyBytes> reply, bool pause) {
    CommandToken t = MakeToken(opcode, 0, 0, 0);
    if (!SendToken(t)) return VELK_NO_REPLY;
    if (pause) platform::Sleep1ms();
    // The raw commands leave the judging of a reply to its content.
    bool ok = false;
    return ReadReply(reply.data(), kReplyBytes, ok);
}

// Page i of a block from data, through a cleared page buffer; true when the player took
// all of it.
bool SendPage(const std::uint8_t* data, int i) {
    std::array<std::uint8_t, kPageBytes> page{};
    std::memcpy(page.data(), data + static_cast<std::ptrdiff_t>(i) * kPageBytes, kPageBytes);
    std::uint32_t count = 0;
    return BulkTransfer(page.data(), kPageBytes, kPipeDataOut, count) == 1 && count == kPageBytes;
}

}  // namespace

int ReadFlashID(std::span<std::uint8_t, kReplyBytes> reply) {
    return QueryWithReply(Opcode::ReadId, reply, false);
}

int Check_Bad_Block_Flash(std::span<std::uint8_t, kReplyBytes> table) {
    // The firmware needs a moment to walk its spare areas before it can answer.
    return QueryWithReply(Opcode::BadBlockQuery, table, true);
}

int FillCommandToken(int address, int length) {
    CommandToken t = MakeToken(Opcode::WriteSetup, static_cast<std::uint32_t>(address),
                               static_cast<std::uint32_t>(length), 0);
    return SendToken(t) ? VELK_TOKEN_SENT : VELK_TOKEN_NOT_SENT;
}

int FlashFastWrite(const std::uint8_t* data, int length) {
    std::uint32_t count = 0;
    if (BulkTransfer(data, length, kPipeDataOut, count) == 1) return VELK_FAST_WRITE_SENT;
    return static_cast<int>(count);
}

int FlashRead(int chip, int page, std::uint8_t* buffer, int length) {
    if (!SendReadToken(chip, page, length)) return VELK_NO_REPLY;
    bool ok = false;
    return ReadReply(buffer, length, ok);
}

Status ReadPages(int chip, int page, std::uint8_t* buffer, int length) {
    if (!SendReadToken(chip, page, length)) return Status::TokenRefused;
    bool ok = false;
    const int count = ReadReply(buffer, length, ok);
    if (ok && count == length) return Status::Ok;
    DropHeldIdentification();
    return Status::TransferFailed;
}

int FlashErase(int address) {
    return EraseBlock(address) == Status::Ok ? VELK_TOKEN_SENT : VELK_TOKEN_NOT_SENT;
}

Status EraseBlock(int address) {
    CommandToken t = MakeToken(Opcode::Erase, static_cast<std::uint32_t>(address), 0, 0);
    return SendToken(t) ? Status::Ok : Status::TokenRefused;
}

int BlockPagesOf(int address) {
    const int pages = Media().chips[static_cast<std::size_t>(ChipOf(address))].pages_per_block;
    return (pages >= 1 && pages <= kMaxPagesPerBlock) ? pages : 0;
}

int FlashBlockWrite(int address, const std::uint8_t* data) {
    const int pages = BlockPagesOf(address);
    // The raw command's contract: every page goes out, and no failure is reported.
    (void)FillCommandToken(address, pages * kPageBytes);
    for (int i = 0; i < pages; ++i) (void)SendPage(data, i);
    return pages;
}

Status WriteBlock(int address, const std::uint8_t* data) {
    const int pages = BlockPagesOf(address);
    const int length = pages * kPageBytes;
    if (FillCommandToken(address, length) != VELK_TOKEN_SENT) return Status::TokenRefused;
    if (Media().link_mode.fast) {
        std::uint32_t count = 0;
        if (BulkTransfer(data, length, kPipeDataOut, count) == 1 &&
            (length == 0 || count == static_cast<std::uint32_t>(length))) {
            return Status::Ok;
        }
        DropHeldIdentification();
        return Status::TransferFailed;
    }
    for (int i = 0; i < pages; ++i) {
        if (!SendPage(data, i)) {
            DropHeldIdentification();
            return Status::TransferFailed;
        }
    }
    return Status::Ok;
}

Status RewriteBlock(int address, const std::uint8_t* data) {
    if (const Status s = EraseBlock(address); s != Status::Ok) return s;
    platform::Sleep1ms();
    if (const Status s = WriteBlock(address, data); s != Status::Ok) return s;
    platform::Sleep1ms();
    return Status::Ok;
}

}  // namespace velk
