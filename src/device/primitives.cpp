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

int ReadReply(std::uint8_t* buffer, int length) {
    std::uint32_t count = 0;
    BulkTransfer(buffer, length, kPipeDataIn, count, Direction::Read);
    return static_cast<int>(count);
}

// The commands that carry only an opcode and wait for a 512-byte reply.
int QueryWithReply(Opcode opcode, std::span<std::uint8_t, kReplyBytes> reply, bool pause) {
    CommandToken t = MakeToken(opcode, 0, 0, 0);
    if (!SendToken(t)) return -1;
    if (pause) platform::Sleep1ms();
    return ReadReply(reply.data(), kReplyBytes);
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
    return SendToken(t) ? 1 : 0;
}

int FlashFastWrite(const std::uint8_t* data, int length) {
    std::uint32_t count = 0;
    if (BulkTransfer(data, length, kPipeDataOut, count) == 1) return 0;
    return static_cast<int>(count);
}

int FlashRead(int chip, int page, std::uint8_t* buffer, int length) {
    CommandToken t =
        MakeToken(Opcode::Read, static_cast<std::uint32_t>(page),
                  static_cast<std::uint32_t>(length), static_cast<std::uint16_t>(chip));
    if (!SendToken(t)) return -1;
    return ReadReply(buffer, length);
}

int FlashErase(int address) {
    CommandToken t = MakeToken(Opcode::Erase, static_cast<std::uint32_t>(address), 0, 0);
    return SendToken(t) ? 1 : 0;
}

int BlockPagesOf(int address) {
    const int pages = Media().chips[static_cast<std::size_t>(ChipOf(address))].pages_per_block;
    return (pages >= 1 && pages <= kMaxPagesPerBlock) ? pages : 0;
}

int FlashBlockWrite(int address, const std::uint8_t* data) {
    const int pages = BlockPagesOf(address);
    FillCommandToken(address, pages * kPageBytes);
    std::array<std::uint8_t, kPageBytes> page{};
    for (int i = 0; i < pages; ++i) {
        std::memcpy(page.data(), data + static_cast<std::ptrdiff_t>(i) * kPageBytes, kPageBytes);
        FlashFastWrite(page.data(), kPageBytes);
    }
    return pages;
}

}  // namespace velk
