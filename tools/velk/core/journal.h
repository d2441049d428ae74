// The undo journal around the commands that change the player: a command cut short
// (a player unplugged, a battery gone) is rolled back, the next time velk reaches the
// player if not at once, so it either happened whole or not at all.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/player.h"

namespace velk::cli {

// IMAGE.journal beside an image (beside the file itself when IMAGE is a link, so every
// name of it finds one journal); for a USB player under $XDG_STATE_HOME/velk (or
// ~/.local/state/velk).
std::string JournalPathFor(const DeviceChoice& device);

// The player as the journal names it: the image file's identity on the host (device
// and inode), or the USB ids.
std::string PlayerNameFor(const DeviceChoice& device);

// A journal that names another player, or is damaged, is kept aside under these
// suffixes until the user decides (velk journal); the commands that change the player
// refuse to run meanwhile.
inline constexpr const char* kForeignSuffix = ".foreign";
inline constexpr const char* kDamagedSuffix = ".damaged";
std::vector<std::string> HeldJournals(const DeviceChoice& device);

// Called once the player is open: finishes a format an earlier command left
// unfinished, rolls back (and repairs after) any other command left unfinished on this
// player, saying so on stderr. A journal of another player, or a damaged one, is kept
// aside and stops the command; one kept aside earlier stops a command that changes the
// player and is mentioned by one that reads.
void OnPlayerOpened(const DeviceChoice& device);

// Once the system block is loaded: inside a Journaled command, starts its journal.
void StartJournal(const DeviceChoice& device);

// A checkpoint whatever the link time: before a piece of work that a cancel rolls back
// (a replacement), so that the rollback keeps what came before it.
void CheckpointNow();

// Whether the running command's changes wait in a batch under its journal until the next
// checkpoint, so that an entry made and removed again in between never reaches the player.
bool Batched();

// For a cancel in the middle of a piece of work: rolls the player back to the last
// checkpoint, as a cut at that point would be; the journal and the batch are over.
// false when the rollback could not be finished (the journal is kept for the next
// command) or no journal runs.
bool RollBackToCheckpoint();

// For a piece of work that failed after it changed the player (a replacement whose copy
// failed once the old file was deleted): rolls back to the last checkpoint, then begins
// the journal and the batch afresh so that the command goes on under them. Unfinished:
// the rollback could not be finished (the next command finishes it); NoJournal: it is
// done, but no journal could begin again. Both end the command.
enum class RollBack { Done, Unfinished, NoJournal };
RollBack RollBackAndGoOn();

// Whether host_path is the running command's own journal (or the file it is being made
// under): a put must not copy onto the player what it is writing as it goes.
bool IsRunningJournal(const std::string& host_path);
// The same for a host file whose stat the caller has already taken.
bool IsRunningJournal(const struct stat& host_file);

// The command run inside a journal; exit 1 with the reason when a transfer failed. A
// batched command also runs as one library batch (velk_batch_begin): its tables are
// written once, when the session with the player ends, or at a checkpoint.
std::function<int()> Journaled(std::function<int()> command, bool batched = true);

// Between two pieces of a long command (files, paths): when the link time since the
// last checkpoint reached kCheckpointSeconds at full speed (as the meter prices it;
// VELK_CHECKPOINT_SECONDS sets another figure), commits the batch, which starts the
// journal afresh, so that a cut from then on loses only what came after. Throws the
// Lost of a commit that did not reach the player (the journal is kept).
inline constexpr double kCheckpointSeconds = 20.0;
void Checkpoint();
// The figures Checkpoint goes by, shared with the mount's commits: the meter's full-speed
// link time so far (0 when the meter cannot be read), and kCheckpointSeconds or the
// figure of VELK_CHECKPOINT_SECONDS.
double LinkSecondsFull();
double CheckpointSeconds();

// The paths of a command that changes the player, one after another: a cancel stops
// between two of them, a checkpoint may follow each, a failure is printed and counted
// and the next path goes on, a lost player ends the command. The tally's exit code.
// With wildcards, each argument stands for the paths it matches (player_glob.h); a
// pattern that matches nothing is a failure unless none_ok.
struct Wildcards {
    Navigator& nav;
    bool none_ok = false;
};
int ChangeEachPath(const std::vector<std::string>& paths,
                   const std::function<void(const PlayerPath&)>& change,
                   const Wildcards* wildcards = nullptr);

// Writes what the running batch holds and begins another, for a reader of the raw
// flash (the allocation-table census); nothing when no batch runs.
void FlushBatch();

// A format is not rolled back but finished: the user asked for every file to go. The
// promise is a file beside the journal (IMAGE.format), made before the format begins
// and removed once it is done; the next velk on that player formats it again first,
// erasing every free block whichever way the format it finishes erased.
void PromiseFormat(const DeviceChoice& device);
void FormatKept(const DeviceChoice& device);

// Commits the running batch, if any, before the session closes the link.
void EndBatch();

// For a command that only reads (get, ls, tree, du): a batch too, so that the tables it
// loads again and again (a directory's table and the allocation table for every file)
// cross the link once and are served from memory after. It stores nothing, so its end
// writes nothing. Nothing happens when a batch runs already.
void HoldTablesWhileReading();

}  // namespace velk::cli
