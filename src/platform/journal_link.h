// An undo journal on the host for one mutating command, kept by a decorator on the
// device link that the application switches on around the command.
//
// Why. The player's file system commits a change in several flash steps (tables,
// then the system block, one commit per entry of a deleted tree), and the order of
// those writes is fixed by the format the player's firmware reads. A player unplugged
// or a battery dying between two steps leaves tables that disagree; a deleted chain
// is erased before the tables say so. What the host can always do is remember what a
// block held before it is erased, and put it back.
//
// How.
//   - BeginJournal wraps the link behind the open handle in a JournalLink and creates
//     the journal file (never over an existing one: that is a command still to undo).
//   - Before the JournalLink forwards an erase token (opcode 3) it reads the block
//     through the inner link (the chip geometry from one read-id per session, then one
//     page read token per page, or one read of the whole block in the fast link mode) and
//     appends a record of the block's old bytes to the journal, flushed (and synced when it
//     carries data) before the erase goes out. A block is recorded once per session: its
//     first erase holds what it held before the command. Blocks the command programs
//     without erasing were free and erased; the checker's repair erases them again once
//     the bitmap calls them free.
//   - A block the library calls free (the query given to BeginJournal: free in the
//     bitmap on the flash) is kept erased, so its erase is recorded as nothing.
//   - CheckpointJournal (a batch's commit) starts the file afresh: what came before is
//     committed and never rolled back; its first record names the blocks the commit
//     freed, which the recovery erases after its restores.
//   - Fail-stop: the first transfer that fails, moves another count than asked, or an
//     erase whose block could not be recorded marks the session failed, and from then
//     on the JournalLink refuses every transfer. Only erase tokens are looked into:
//     write setups, their data (a page or a whole block per transfer) and reads pass
//     as they come, each checked for its whole count. Nothing the library does on tables it
//     could not read reaches the flash.
//   - EndJournal unwraps the link. A session without failure deletes the journal (the
//     command is complete); a failed one keeps it.
//   - RecoverJournal restores every recorded block, last first: erase, then program
//     the old pages up to the last one that held data. Only then is the file deleted,
//     so a cut during recovery is recovered by running it again. The checker with
//     repair runs after it.
//   - RestoreJournal does the same restores but keeps the file, marked as one whose
//     recovery began; ResumeJournal then runs the repair as a session appending to it, and
//     EndJournal deletes it once the repair is done. A cut anywhere in restores or repair
//     leaves the journal: the next recovery undoes the repair's erases and writes (its
//     records are the last), restores again and repairs again, checking every page of the
//     free blocks this time, since a cut erase may have left any of them part-done.
// The result: an interrupted command is rolled back to absent, deletes included.
//
// Journal file: the 12-byte magic "velk-undo-3\n", LE32 the count of records, LE32
// flags (1: a recovery of it began), LE32 the fingerprint of the player's system block
// (JournalFingerprint; 0 when none was loaded), LE16 the length of the player's name,
// LE16 the length of the note, the name, the note, LE32 FNV-1a of everything before it
// in the head (the head is rewritten after each record is appended, and the file is
// created whole under another name, then renamed), then records of
//   0 LE16 BlockAddress   2 LE16 pages per block   4 LE32 mask of stored pages
//   8 the stored pages (512 bytes each, in page order; a page not in the mask was all
//     0xFF)   then LE32 FNV-1a of everything before it in the record.
// A record with 0 pages per block names blocks to erase (a checkpoint's): 0 LE16 0,
//   2 LE16 0, 4 LE32 count, 8 count x LE16 BlockAddress, then the LE32 FNV-1a. The
//   recovery erases them after the restores: they are free in the committed tables.
// Bytes after the counted records are a record the host was appending when it
// stopped: its erase never went out, so it is left out. A magic of no known kind, a
// head cut short or failing its check, or a counted record missing or failing its
// check, is damage: nothing is applied. A journal of the earlier "velk-undo-2\n" kind (the magic,
// LE32 count, LE32 FNV-1a of both, then the same records) is still read; it names no player.
//
// The player's name and the fingerprint are what ties a journal to its player: the
// application names the player as the host knows it (a file's identity, a serial
// number), the library adds the fingerprint of the system block's fields that only a
// format changes. A journal whose recovery began says so, and its next recovery then
// checks every page of the free blocks: a repair cut short may have left any of them
// part-erased.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velk::platform {

inline constexpr char kJournalMagic[] = "velk-undo-3\n";
inline constexpr char kJournalMagicV2[] = "velk-undo-2\n";
inline constexpr std::size_t kJournalMagicBytes = sizeof kJournalMagic - 1;
// The head of a journal that names no player and carries no note: where its first
// record begins.
inline constexpr std::size_t kJournalHeadBytes = kJournalMagicBytes + 20;
// Bounds of the names a head carries.
inline constexpr std::size_t kJournalPlayerMax = 255;
inline constexpr std::size_t kJournalNoteMax = 1024;

struct JournalHead {
    int version = 3;
    std::uint32_t count = 0;
    std::uint32_t flags = 0;
    std::uint32_t fingerprint = 0;
    std::string player;  // empty: the journal names no player
    std::string note;    // the command, for the user to read
};

// FNV-1a of the first page of a system block image (the chip descriptors, the table
// block lists, the signature, the chip count), the free-space counter taken as zero:
// what every command leaves as it was. One page, so that a rewrite of block 0 cut short
// leaves it either whole or erased. Never 0.
std::uint32_t JournalFingerprint(std::span<const std::uint8_t> system_block);

// false when handle is not an open link of an attached factory, a session is already
// running, a file already exists at path, or the journal cannot be created. With
// whole_blocks the session reads a block it records as one read token and one read
// (the library's fast link mode), otherwise a token and a read per page. A block for
// which erased_when_free answers true is free and kept erased: its erase is recorded
// as nothing (erasing it again restores it).
// The head names the player, the note and the fingerprint of head (its count and
// flags are the session's own).
bool BeginJournal(Handle handle, const std::string& path, bool whole_blocks = false,
                  std::function<bool(std::uint16_t)> erased_when_free = {},
                  const JournalHead& head = {});

// Whether a session is running and has seen no failure.
bool JournalRunning();

// The command's changes so far are committed: the journal starts afresh (nothing
// before this point will be rolled back), its first record naming the blocks the
// commit freed and the command still erases, so that a recovery finishes those
// erases. false (the session failed) when the new journal cannot be written.
bool CheckpointJournal(std::span<const std::uint16_t> to_erase);

// The blocks a commit is about to erase, first to last: the first of their erases records
// every one of them not kept yet, synced to the disk once rather than once each. A block
// named here that is never erased costs its read and a record that restores what it
// still holds. Forgotten at a checkpoint.
void RecordAheadOfErases(std::span<const std::uint16_t> blocks);

// Ends the session. true when no transfer failed (the journal is gone); false when one
// did or no session was running (the journal, if any, is kept for RecoverJournal).
bool EndJournal();

// Whether the running session has seen a failure.
bool JournalFailed();

// The running session's journal path ("" when none runs); FailJournal marks the session
// failed, so that its end keeps the journal for a rollback.
std::string RunningJournalPath();
void FailJournal();

enum class RecoverResult {
    Recovered = 1,
    NothingToDo = 0,
    Failed = -1,
    Damaged = -2,
    NotRemoved = -4  // the player is rolled back, but the file stays where it is
};

// Restores every block recorded in the journal at path through the link behind
// handle, then deletes the file. Failed (the journal kept) when the player does not
// take a restore or a session is running on it. Damaged (the journal kept, nothing sent
// to the player) when any part of it is damaged, its magic included (a file of no known
// kind at the name). NotRemoved when every block is restored but the file cannot be
// deleted.
RecoverResult RecoverJournal(Handle handle, const std::string& path);

// What a journal holds, read without a player.
struct JournalSummary {
    JournalHead head;
    std::vector<std::uint16_t> restored;  // blocks a recovery restores, in the journal's order
    std::vector<std::uint16_t> erased;    // blocks it erases after (a checkpoint's)
};
enum class InspectResult { Journal, NotFound, Damaged, Unreadable };
InspectResult InspectJournal(const std::string& path, JournalSummary& out);

// As RecoverJournal, but the file stays, for the caller to delete once the repair that
// follows is done: a recovery cut anywhere is run again whole. Before the first restore
// the head is marked; began_before tells whether an earlier recovery had marked it.
RecoverResult RestoreJournal(Handle handle, const std::string& path, bool& began_before);

// A session that appends to the journal at path (of this kind, whole), for the repair
// after its restores: what the repair erases is kept too, so a recovery cut during it
// undoes the repair's changes before it restores again. EndJournal then deletes the
// journal, the command's records with it, once no transfer failed.
bool ResumeJournal(Handle handle, const std::string& path, bool whole_blocks = false,
                   std::function<bool(std::uint16_t)> erased_when_free = {});

// Deletes the journal at path (a link itself, never what it points to); true when none
// is left.
bool DiscardJournal(const std::string& path);

}  // namespace velk::platform
