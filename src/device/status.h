// What a flash step, or an operation made of flash steps, came to.
//
// Every internal operation that reads, erases or writes the flash returns a Status, and
// every caller passes a failure up as it stands (`if (s != Status::Ok) return s;`), so a
// failure stops the operation before a later step builds on it: no table is committed
// that describes a block whose write failed, and nothing is stored from a table that was
// not read whole. The exports alone turn a Status into their documented results.
#pragma once

namespace velk {

// The formatter (version 14) would glue the brace to an attributed enum's name.
// clang-format off
enum class [[nodiscard]] Status {
    // clang-format on
    Ok = 0,
    // The command pipe did not take a token: the player never saw the command.
    TokenRefused,
    // A page or reply transfer failed, or moved another count than the one asked for.
    TransferFailed,
    // The identification found no chip: no player, or it stopped answering.
    NoChips,
    // Block 0 holds no system block (its chip count byte is 0 or above 4).
    NoSystemBlock,
    // The geometry, the table lists or a directory's block allow no table there, so
    // nothing was read or written.
    NoTable,
};

// True for the failures of the flash steps themselves, as against what the media holds
// (no system block, no table there), which an operation may meet on a sound player.
constexpr bool IsFlashFailure(Status s) {
    return s == Status::TokenRefused || s == Status::TransferFailed || s == Status::NoChips;
}

}  // namespace velk
