#include "platform/posix/usb_queue.h"

#include <algorithm>

#include "wire/byte_order.h"
#include "wire/pipes.h"
#include "wire/token.h"

namespace velk::platform::usb {

bool QueuesAhead(int pipe, std::span<const std::uint8_t> data) {
    if (pipe != kPipeCommand || data.size() != static_cast<std::size_t>(kTokenBytes)) return false;
    // The player ignores a token without its constant: nothing would follow it.
    if (data[token::kConstant] != 1) return false;
    switch (static_cast<Opcode>(data[token::kOpcode])) {
        case Opcode::Read:
        case Opcode::ReadId:
            return true;
        case Opcode::WriteSetup:
            // A setup of no bytes is followed by no transfer that would report it.
            return LoadLe32(data, token::kLength) != 0;
        case Opcode::Erase:
        case Opcode::BadBlockQuery:
            return false;
    }
    return false;
}

std::vector<std::size_t> ReadPieces(std::size_t size) {
    std::vector<std::size_t> pieces;
    do {
        const std::size_t piece = std::min(size, kReadPieceBytes);
        pieces.push_back(piece);
        size -= piece;
    } while (size > 0);
    return pieces;
}

namespace {

// What made the link cancel the rest: the first transfer that failed on its own.
std::size_t CauseOf(std::span<const Piece> pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Outcome o = pieces[i].outcome;
        if (o != Outcome::Completed && o != Outcome::Cancelled) return i;
    }
    return pieces.size();
}

// The failure a cancelled piece stands for.
Verdict Cancelled(std::span<const Piece> pieces, bool token, std::size_t count) {
    const std::size_t cause = CauseOf(pieces);
    if (cause == pieces.size()) return {Outcome::Failed, count, false, false};
    const bool by_token = token && cause == 0;
    return {pieces[cause].outcome, by_token ? 0 : count, by_token, false};
}

}  // namespace

Verdict Judge(std::span<const Piece> pieces, bool token) {
    // A transfer cancelled after all its bytes had moved did complete: libusb reports the
    // cancel it was asked for, with the bytes.
    std::vector<Piece> all(pieces.begin(), pieces.end());
    for (Piece& p : all) {
        if (p.outcome == Outcome::Cancelled && p.asked > 0 && p.moved >= p.asked) {
            p.outcome = Outcome::Completed;
        }
    }
    std::span<const Piece> data = all;
    if (token && !all.empty()) {
        const Piece& t = all.front();
        if (t.outcome == Outcome::Cancelled) return Cancelled(all, token, 0);
        if (t.outcome != Outcome::Completed) return {t.outcome, 0, true, false};
        if (t.moved < t.asked) return {Outcome::Failed, 0, true, true};
        data = data.subspan(1);
    }
    Verdict v;
    for (const Piece& p : data) {
        v.count += std::min(p.moved, p.asked);
        if (p.outcome == Outcome::Completed) {
            if (p.moved >= p.asked) continue;
            return v;
        }
        if (p.outcome == Outcome::Cancelled) return Cancelled(all, token, v.count);
        v.outcome = p.outcome;
        return v;
    }
    return v;
}

}  // namespace velk::platform::usb
