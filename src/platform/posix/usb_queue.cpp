#include "platform/posix/usb_queue.h"

#include <algorithm>

namespace velk::platform::usb {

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
Verdict Cancelled(std::span<const Piece> pieces, std::size_t tokens, std::size_t count) {
    const std::size_t cause = CauseOf(pieces);
    if (cause == pieces.size()) return {Outcome::Failed, count, false, false};
    const bool by_token = cause < tokens;
    return {pieces[cause].outcome, by_token ? 0 : count, by_token, false};
}

}  // namespace

Verdict Judge(std::span<const Piece> pieces, std::size_t tokens) {
    // A transfer cancelled after all its bytes had moved did complete: libusb reports the
    // cancel it was asked for, with the bytes.
    std::vector<Piece> all(pieces.begin(), pieces.end());
    for (Piece& p : all) {
        if (p.outcome == Outcome::Cancelled && p.asked > 0 && p.moved >= p.asked) {
            p.outcome = Outcome::Completed;
        }
    }
    tokens = std::min(tokens, all.size());
    for (std::size_t i = 0; i < tokens; ++i) {
        const Piece& t = all[i];
        if (t.outcome == Outcome::Cancelled) return Cancelled(all, tokens, 0);
        if (t.outcome != Outcome::Completed) return {t.outcome, 0, true, false};
        if (t.moved < t.asked) return {Outcome::Failed, 0, true, true};
    }
    const std::span<const Piece> data = std::span<const Piece>(all).subspan(tokens);
    Verdict v;
    for (const Piece& p : data) {
        v.count += std::min(p.moved, p.asked);
        if (p.outcome == Outcome::Completed) {
            if (p.moved >= p.asked) continue;
            return v;
        }
        if (p.outcome == Outcome::Cancelled) return Cancelled(all, tokens, v.count);
        v.outcome = p.outcome;
        return v;
    }
    return v;
}

}  // namespace velk::platform::usb
