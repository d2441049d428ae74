// velk put: copy host files and folders into a player directory.
#include <velk/velk.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "commands/commands.h"
#include "core/answers.h"
#include "core/census.h"
#include "core/device.h"
#include "core/flash.h"
#include "core/host_dest.h"
#include "core/host_walk.h"
#include "core/journal.h"
#include "core/known_names.h"
#include "core/meter.h"
#include "core/player.h"
#include "core/progress.h"
#include "core/replacement.h"
#include "core/store_order.h"
#include "core/sync_plan.h"
#include "core/text.h"
#include "transcode/put_transcoding.h"
#include "wire/stored_name.h"

namespace velk::cli {

namespace {

// "dir/name" -> its absolute form with the name as given (a link keeps its name).
// folders: the folders resolved so far, as the paths of one command share a few.
std::string AbsoluteHostPath(std::string path, std::map<std::string, std::string>& folders) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are gone by now, so the split gives a real last name: "a/b/" becomes folder
    // "a" and name "b", "/x" becomes "/" and "x", and a bare "x" gets the folder ".". For "/" the
    // name is empty and the result is "/" again, which PutOne refuses.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::array<char, PATH_MAX> real{};
    // These two name no entry of their own, so the whole path is resolved and the folder's real
    // name becomes the last part, which BaseName later stores it under.
    if (name == "." || name == "..") {
        // An unresolvable path is handed back instead of reported; the stat in PutPath then finds
        // what is wrong and tallies it against the path the user typed.
        if (realpath(path.c_str(), real.data()) == nullptr) return path;
        return real.data();
    }
    // The key is the folder as spelled, so "a" and "./a" are resolved once each to the same value.
    // A folder that fails to resolve is not remembered.
    auto known = folders.find(folder);
    if (known == folders.end()) {
        if (realpath(folder.c_str(), real.data()) == nullptr) return path;
        known = folders.emplace(folder, real.data()).first;
    }
    const std::string& base = known->second;
    return base == "/" ? "/" + name : base + "/" + name;
}

// A host path as the user would name it: from the current folder when it lies below.
std::string ShownHostPath(const std::string& absolute) {
    std::array<char, PATH_MAX> here{};
    if (getcwd(here.data(), here.size()) == nullptr) return absolute;
    // The closing slash keeps a sibling out: from /home/a, the path /home/ab/x does not begin with
    // "/home/a/" and stays absolute.
    const std::string prefix = std::string(here.data()) + "/";
    if (absolute.size() > prefix.size() && absolute.compare(0, prefix.size(), prefix) == 0) {
        return absolute.substr(prefix.size());
    }
    return absolute;
}

std::string BaseName(const std::string& absolute) {
    // With no slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
    // For "/" the result is empty.
    return absolute.substr(absolute.rfind('/') + 1);
}

// The command line parser fills these in after AddPutCommand has returned. The last of args is the
// destination and those before it are the sources.
struct PutOptions {
    std::vector<std::string> args;
    bool follow_links = false;
    Grouping grouping = Grouping::Mixed;
    // Empty means no conversion. It is set just before the run, from the flag and its text.
    std::optional<Mp3Quality> transcode;
};

// A folder's children in the order they are to be stored (and played).
std::vector<HostChild> InStoreOrder(std::vector<HostChild> children, Grouping grouping) {
    // Items are built in step with children, so an index that StoreOrder returns picks the same
    // position in both.
    std::vector<OrderItem> items;
    items.reserve(children.size());
    for (const HostChild& child : children) {
        // A link to a folder is grouped with the folders although its own kind is not Copy. An
        // unreadable child counts as a file.
        const bool folder = child.kind == HostChild::Kind::FolderLink ||
                            (child.kind == HostChild::Kind::Copy && S_ISDIR(child.st.st_mode));
        items.push_back({child.name, folder});
    }
    std::vector<HostChild> ordered;
    ordered.reserve(children.size());
    // Children are moved out by index, so the order must hold each index once: a repeated one
    // would yield an emptied child, and a missing one would drop an entry from the copy.
    for (const std::size_t i : StoreOrder(items, OrderRule{grouping, false, {}}))
        ordered.push_back(std::move(children[i]));
    return ordered;
}

// Copies go into the directory the navigator stands in, so it must be in place before the first
// PutPath. PutOne sends a path to PutFile or PutFolder, and PutFolder calls PutOne for its
// children, returning the navigator to where it was. One Putter serves the whole command, since
// claimed_ and known_ carry over from path to path. The objects passed in are held by reference
// and must outlive it.
class Putter {
  public:
    Putter(const Globals& globals, bool follow_links, Navigator& nav, Answers& answers,
           Progress& progress, Tally& tally, Grouping grouping, PutTranscoding& transcoding)
        : globals_(globals),
          nav_(nav),
          answers_(answers),
          progress_(progress),
          tally_(tally),
          grouping_(grouping),
          transcoding_(transcoding),
          walk_(follow_links) {
        chips_ = ReadChips();
    }

    // as_name: the player name to store it as, instead of its own.
    // given: the path as the user named it; absolute: AbsoluteHostPath of it.
    void PutPath(const std::string& given, const std::string& absolute,
                 const std::string& as_name = {}) {
        struct stat st {};
        // stat follows links, so a link to a folder that the user names is copied as a folder even
        // without -L. The skipping of folder links applies to children found by the walk in
        // PutFolder.
        if (stat(absolute.c_str(), &st) != 0) {
            tally_.Failed(HostError(given));
            return;
        }
        PutOne(absolute, st, as_name);
    }

  private:
    void PutOne(const std::string& absolute, const struct stat& st,
                const std::string& as_name = {}) {
        const std::string name = as_name.empty() ? BaseName(absolute) : as_name;
        // Failures end here, one entry at a time: a bad file deep in a folder is tallied by its
        // own PutOne call, and the loop in PutFolder goes on with the next child.
        try {
            if (absolute == "/") throw Failure("the host's root folder is not copied whole");
            if (BeginsWithEscape(name)) throw Failure(EscapeMessage(name) + "; not copied");
            if (WindowsCannotShow(name)) {
                PrintWarning(EscapeName(absolute) +
                             ": the name holds a byte the player's Windows application cannot "
                             "show (<>:\"\\|?* or a control byte); kept as it is");
            }
            // The skipped journal is counted neither as done nor as failed, so it has no effect on
            // the tally.
            if (IsRunningJournal(st)) {
                PrintNote(globals_, "skipped " + EscapeName(absolute) +
                                        " (the undo journal of this command)");
                return;
            }
            if (S_ISDIR(st.st_mode)) {
                CheckEnterable(absolute, st);
                PutFolder(absolute, name, st);
            } else if (S_ISREG(st.st_mode)) {
                // A conversion can change both name and size, so from here on PutFile works from
                // the returned record and not from the host's name or st.
                const FileToStore file =
                    transcoding_.Prepare(absolute, name, static_cast<std::uint64_t>(st.st_size));
                PutFile(absolute, file);
                Checkpoint();
            } else {
                // Pipes, sockets and devices land here.
                throw Failure(EscapeName(absolute) + ": not a file or a folder; not copied");
            }
        } catch (const Lost&) {
            // This handler has to come before the one for Failure: once the place on the player is
            // lost, the entries still to come would have no known directory to go to, so the
            // command must end and not just tally one failure.
            throw;
        } catch (const Failure& e) {
            tally_.Failed(e.what());
        }
    }

    // A folder is refused before anything of it is made when a link leads it back into
    // the walk, or when it would stand deeper than the player's walks go.
    void CheckEnterable(const std::string& absolute, const struct stat& st) const {
        if (const std::string why = walk_.WhyNotEnter(st); !why.empty()) {
            throw Failure(EscapeName(absolute) + " " + why + "; not copied again");
        }
        // The new folder stands one level below the current directory: inside /A/B there are two
        // names, so it would be at level 3. A folder at exactly VELK_MAX_DEPTH is still accepted.
        const std::size_t depth = nav_.where().names().size() + 1;
        if (depth > static_cast<std::size_t>(VELK_MAX_DEPTH)) {
            throw Failure(EscapeName(absolute) + ": it would stand " + std::to_string(depth) +
                          " levels deep on the player, and a tree goes at most " +
                          std::to_string(VELK_MAX_DEPTH) + " levels deep; not copied");
        }
    }

    // The first chip's geometry stands for the whole player, so chips_ must not be empty.
    int BlockBytes() const { return chips_.front().geometry->block_bytes(); }

    std::uint64_t RoundUpToBlocks(std::uint64_t size) const {
        const auto block = static_cast<std::uint64_t>(BlockBytes());
        // With blocks of 16384 bytes, for example, a size of 20000 gives (20000 + 16383) / 16384 =
        // 2 blocks, or 32768 bytes. An exact multiple stays as it is, and 0 stays 0.
        return (size + block - 1) / block * block;
    }

    std::string FullMessage() const {
        if (nav_.where().is_root()) {
            return "the root directory of the player is full (" +
                   std::to_string(EntryCapacity(chips_)) + " entries)";
        }
        // A subdirectory is one block of 128-byte entries, two of them taken by '.' and '..': a
        // block of 16384 bytes would leave 128 - 2 = 126.
        return "the directory " + nav_.where().text() + " is full (a subdirectory holds " +
               std::to_string(BlockBytes() / 128 - 2) + " entries beside '.' and '..')";
    }

    std::string NoSpaceMessage(std::uint64_t need) const {
        // Free space is measured afresh for the message, and what a replaced file would give back
        // is not part of it.
        const auto free = static_cast<std::uint32_t>(check_Flash_fat_space());
        return "not enough space on the player: need " + HumanSize(need) + ", " + HumanSize(free) +
               " free";
    }

    // Why no chain could be had, when the space check had passed.
    std::string NoChainMessage(const PlayerPath& target) const {
        // The cause is found by elimination: space was sufficient, so either the slots have run
        // out or the free blocks are too scattered for one file.
        if (TakeFatCensus(chips_).free_slots == 0) {
            return "no room for " + target.text() +
                   ": the player holds as many files and "
                   "directories as it can (" +
                   std::to_string(EntryCapacity(chips_)) + " in all)";
        }
        return "no room for " + target.text() +
               ": the free blocks are scattered over more than the 19 runs a file may have";
    }

    // A replacement frees the old file's allocation slot before the new chain takes
    // one; with no free slot and no slot of the old file's (a damaged table), the old
    // file would go and the new one find no room.
    void CheckReplaceableChain(const Entry& existing, const PlayerPath& target) const {
        const FatCensus census = TakeFatCensus(chips_);
        // Having no free slot is fine as long as the old file's chain is in the table, because
        // deleting it releases the slot that the new file then takes.
        if (census.free_slots == 0 && !census.StartsAt(existing.start_block)) {
            throw Failure(target.text() +
                          " not replaced: the allocation table has no slot for "
                          "the new file and none of the old file's (a damaged player)");
        }
    }

    // Long names that share their first 113 bytes (a folder's, 117) meet on one player
    // name; the later one would replace or merge into the earlier, so it is refused.
    void CheckUnclaimed(const PlayerPath& target, const std::string& absolute) const {
        const auto at = claimed_.find(target.text());
        // The same host path may come twice and then goes through the usual replacement question.
        // Different ones may not share a target, even with short names: after /a/x.mp3, a /b/x.mp3
        // bound for the same directory is refused here.
        if (at == claimed_.end() || at->second == absolute) return;
        throw Failure(EscapeName(absolute) + " would be stored as " + target.text() + ", which " +
                      EscapeName(at->second) +
                      " took in this command; not copied (rename one of them)");
    }

    // The bytes come from the host file, or from the MP3 made of it: the descriptor
    // open on either when there is one, else the path.
    void PutFile(const std::string& absolute, const FileToStore& file) {
        const std::string& name = file.name;
        const std::uint64_t host_size = file.size;
        const std::string stored = StoredFileName(name);
        const PlayerPath target = nav_.where().child(stored);
        CheckUnclaimed(target, absolute);
        const Entry* listed = known_.Find(stored);
        // The entry is copied because known_ is changed further down, and a pointer obtained from
        // it need not survive that, while existing is consulted until the end of this method.
        const std::optional<Entry> found = listed ? std::optional<Entry>(*listed) : std::nullopt;
        const Entry* existing = found ? &*found : nullptr;
        if (existing != nullptr && existing->is_directory()) {
            throw Failure(target.text() +
                          " is a directory on the player; a file does not "
                          "replace it");
        }
        // What the file takes on the player, as opposed to its host size; the limits, the progress
        // display and the meter all work with this figure.
        const std::uint64_t need = StoredBytes(stored, host_size);
        // The library deletes a replaced file before it measures the space for the new
        // one; refuse here what would fail there, so nothing is lost for nothing.
        const std::uint64_t reclaimed = existing ? RoundUpToBlocks(existing->size) : 0;
        // This must be read before the copy starts, because Stored later compares it with the free
        // space afterwards to tell whether a new file took any blocks.
        const auto free = static_cast<std::uint32_t>(check_Flash_fat_space());
        if (need > MaxChainBytes(chips_)) {
            throw Failure(EscapeName(absolute) +
                          " is too large for the player: a file holds at "
                          "most 19 runs of 256 blocks (" +
                          HumanSize(MaxChainBytes(chips_)) + ")");
        }
        // With 16384-byte blocks, 32768 bytes free and an old file of 20000 bytes, 32768 are
        // reclaimed, so a need of 60000 passes against 65536, where a new file of that size would
        // be refused. The sum is made in 64 bits so that it cannot wrap.
        if (need > static_cast<std::uint64_t>(free) + reclaimed) {
            throw Failure(NoSpaceMessage(need) + " (for " + EscapeName(absolute) + ")");
        }
        if (stored != name) {
            PrintWarning(EscapeName(name) + ": longer than the player's 117 bytes; stored as " +
                         EscapeName(stored));
        }
        // Placed ahead of the replacement so that a source that cannot be read is found out while
        // the old file is still untouched.
        CheckReadable(absolute, file);

        // The answers must know the target before Store runs, because the question whether to
        // replace is asked from within it.
        if (existing != nullptr) {
            answers_.AboutReplacing(target.text(), ReplacingOf(*existing, target, absolute));
        } else {
            answers_.About(target.text());
        }
        Replacement replacement(target, existing != nullptr, need, free);
        // Replacement chooses the name to write under. If that differs from the stored name it is
        // an interim one and is passed as it is; otherwise the full host name goes to
        // WriteToPlayer, not the shortened form. Every call opens and closes its own progress
        // display.
        const auto copy = [&](const std::string& as) {
            const bool interim = as != stored;
            velk_progress* sink = progress_.Begin(WithStatus(target.text(), transcoding_), need);
            const int copied = WriteToPlayer(sink, file, interim ? as : name);
            // A declined replacement also comes back as 0, so the result alone would show a
            // finished copy where nothing was written.
            progress_.End(copied == 0 && !answers_.declined());
            return copied;
        };
        // The last callback dereferences existing, which is null for a new file, so Replacement
        // may call it only when it was told that there is an old file.
        const int result = replacement.Store(
            copy, [&] { return answers_.AskReplacing(); },
            [&] { CheckReplaceableChain(*existing, target); });
        // Cancelling needs this extra step only when an old file is at stake. A cancelled new file
        // goes on to Report.
        if (result == VELK_TRANSFER_CANCELLED && existing != nullptr && !answers_.declined()) {
            replacement.OnCancel(globals_, target.text());
            throw Cancelled();
        }
        // Only a new file is a change the listing follows; a replacement, a refusal or a
        // failure may have moved or rolled back other entries.
        if (result == 0 && existing == nullptr && !answers_.declined()) {
            known_.Stored(stored);
        } else {
            known_.Forget();
        }
        try {
            // ReportUnread throws on both of its paths, so for this result Report is not reached.
            if (result == -1) ReportUnread(absolute, host_size);
            Report(result, absolute, target, need, existing != nullptr, free);
        } catch (const Lost&) {
            throw;
        } catch (const Failure& e) {
            // With no old file, or one the user chose to keep, the message is complete as it
            // stands. Otherwise it must also say what became of the old file.
            if (existing == nullptr || answers_.declined()) throw;
            const std::string kept = replacement.OnFailure(target.text());
            // The rollback's repair leaves the library at the root.
            if (replacement.rolled_back() && !nav_.Recover()) {
                throw Lost(e.what() + kept + "; " + nav_.where().text() +
                           " cannot be reached again; stopped");
            }
            throw Failure(e.what() + kept);
        }
        // Reached only when Report has not thrown, so a file that failed or was declined leaves
        // its name free for a later source.
        if (!answers_.declined()) claimed_.emplace(target.text(), absolute);
        if (result == 0 && !answers_.declined()) meter::Stored(need);
        // Thrown last, so that the file just handled is already claimed, tallied and metered when
        // the command stops.
        if (answers_.quit()) throw Cancelled("stopped at the answer q; what was done stays");
    }

    Replacing ReplacingOf(const Entry& existing, const PlayerPath& target,
                          const std::string& absolute) const {
        // The new side describes the host file itself, even when an MP3 made from it is what gets
        // stored. If stat fails, the size and time keep their defaults.
        Replacing r;
        r.old_path = target.text();
        r.old_bytes = existing.size;
        r.old_time = existing.write_time;
        r.new_path = EscapeName(ShownHostPath(absolute));
        struct stat st {};
        if (stat(absolute.c_str(), &st) == 0) {
            r.new_bytes = static_cast<std::uint64_t>(st.st_size);
            r.new_time = st.st_mtime;
        }
        return r;
    }

    // The library refuses a file whose size changed while it was copied, and stores
    // nothing of it.
    static void ReportUnread(const std::string& absolute, std::uint64_t size_before) {
        // A second look at the size tells a file that changed from one that could not be read.
        // When the size is the same the two cannot be told apart, so the last message names both.
        struct stat now {};
        if (stat(absolute.c_str(), &now) == 0 &&
            static_cast<std::uint64_t>(now.st_size) != size_before) {
            throw Failure(EscapeName(absolute) + " changed size while it was copied (" +
                          std::to_string(size_before) + " bytes, now " +
                          std::to_string(now.st_size) + "); nothing of it was stored");
        }
        throw Failure("cannot read " + EscapeName(absolute) +
                      " whole (or it changed while it was copied); nothing of it was stored");
    }

    // A new file takes at least one block, so free space that did not fall means no
    // chain was allocated; a replacement may free as much as it takes, so it is
    // looked up instead (a whole directory load).
    bool Stored(const PlayerPath& target, bool replacing, std::uint32_t free_before) const {
        // This relies on the navigator still standing in the target's directory, which is why
        // PutFile reports before anything else moves it.
        if (replacing) return FindEntry(ListCurrent(), target.leaf()) != nullptr;
        // With 16384-byte blocks, 65536 bytes free before and 49152 after means that a block was
        // taken; 65536 both times means that nothing was stored.
        return static_cast<std::uint32_t>(check_Flash_fat_space()) < free_before;
    }

    // Returns normally in two cases, a stored file or a declined replacement, and tallies both as
    // done. The other outcomes leave as exceptions, which lets PutFile add the fate of the old
    // file.
    void Report(int result, const std::string& absolute, const PlayerPath& target,
                std::uint64_t need, bool replacing, std::uint32_t free_before) {
        switch (result) {
            case 0:
                // Declining has to be looked at before Stored, which would find the old file still
                // there and take it for the new one.
                if (answers_.declined()) {
                    PrintNote(globals_, "kept " + target.text() + " (not replaced)");
                    tally_.Done();
                    return;
                }
                // 0 is also the library's answer when no chain could be allocated.
                if (!Stored(target, replacing, free_before)) throw Failure(NoChainMessage(target));
                tally_.Done();
                return;
            case 1:
                throw Cancelled();
            case -1:
                throw Failure("cannot read " + EscapeName(absolute));
            case -2:
                throw Failure(EscapeName(absolute) + " is no longer in its folder");
            case -3:
                throw Failure(NoSpaceMessage(need) + " (for " + EscapeName(absolute) + ")");
            case -5:
                throw Failure(FullMessage() + "; " + EscapeName(absolute) + " not copied");
            default:
                throw Failure("copying " + EscapeName(absolute) + " gave the unexpected result " +
                              std::to_string(result));
        }
    }

    // Merges into a directory of the same name, as cp does; makes one otherwise.
    void EnterOrMake(const std::string& absolute, const std::string& name) {
        // On return the navigator stands inside the directory, which PutFolder depends on. The
        // refusals come before Enter, so after one of them the navigator is still in the parent.
        const std::string stored = StoredFolderName(name);
        const PlayerPath target = nav_.where().child(stored);
        CheckUnclaimed(target, absolute);
        if (stored != name) {
            PrintWarning(EscapeName(name) + ": longer than the player's 117 bytes; stored as " +
                         EscapeName(stored));
        }
        std::vector<Entry> entries = ListCurrent();
        if (const Entry* dir = FindDirectory(entries, stored)) {
            nav_.Enter(*dir);
            return;
        }
        if (FindEntry(entries, stored) != nullptr) {
            throw Failure(target.text() + " is a file on the player; the folder is not copied");
        }
        // Forgotten before the attempt, so that none of the throws below can leave known_ with a
        // listing from before it.
        known_.Forget();
        const int made = Make_Dir_Flash(stored.c_str());
        if (made == -1) {
            throw Failure("not enough space on the player: a directory needs one block (" +
                          HumanSize(static_cast<std::uint64_t>(BlockBytes())) + "), " +
                          HumanSize(static_cast<std::uint32_t>(check_Flash_fat_space())) + " free");
        }
        if (made == -5) throw Failure(FullMessage() + "; " + target.text() + " not made");
        if (made == 1) meter::DirectoryMade(stored);
        // The directory is listed again because Enter needs the new directory's own entry.
        entries = ListCurrent();
        const Entry* dir = FindDirectory(entries, stored);
        // Success takes both signs, the result 1 and an entry that can be found. Without either,
        // the cause is worked out as for a file that got no chain.
        if (made != 1 || dir == nullptr) throw Failure(NoChainMessage(target));
        nav_.Enter(*dir);
    }

    void PutFolder(const std::string& absolute, const std::string& name, const struct stat& st) {
        std::vector<HostChild> children;
        // The host folder is read before EnterOrMake, so one that cannot be listed leaves no empty
        // directory on the player.
        if (!walk_.List(absolute, children)) throw Failure(HostError(absolute));
        // The player plays a folder in its stored order, whatever order the host keeps.
        children = InStoreOrder(std::move(children), grouping_);
        EnterOrMake(absolute, name);
        // After EnterOrMake, where() is the folder's own player path. Claiming it keeps a
        // different host folder of the same name from being merged into it by this command.
        claimed_.emplace(nav_.where().text(), absolute);
        // From here until Leave the walk knows this folder is being copied, so CheckEnterable can
        // refuse a link that leads back into it. Enter and Leave must stay paired around the loop.
        walk_.Enter(st);
        // The folder counts as done on its own; children that fail are tallied separately and do
        // not take this back.
        tally_.Done();
        for (const HostChild& child : children) {
            StopIfCancelled();
            switch (child.kind) {
                case HostChild::Kind::FolderLink:
                    PrintNote(globals_, "skipped " + EscapeName(child.path) +
                                            " (a link to a folder; put -L follows links)");
                    break;
                case HostChild::Kind::Unreadable:
                    // HostError is given just the path, so the error met while listing is put back
                    // into errno for it to describe.
                    errno = child.error;
                    tally_.Failed(HostError(child.path));
                    break;
                case HostChild::Kind::Copy:
                    // The child's status comes from the listing and is not read again, and with no
                    // as_name the child keeps its own name.
                    PutOne(child.path, child.st);
                    break;
            }
        }
        // Both the walk and the navigator step back out, so the next sibling is checked and stored
        // against the parent folder.
        walk_.Leave(st);
        nav_.Leave();
    }

    const Globals& globals_;
    Navigator& nav_;
    Answers& answers_;
    Progress& progress_;
    Tally& tally_;
    Grouping grouping_;
    PutTranscoding& transcoding_;
    // Read once in the constructor; block size, entry capacity and the census are all worked out
    // from it.
    std::vector<Chip> chips_;
    // The names in the current directory, kept so that not every file needs a new listing. It must
    // be forgotten after a change it cannot follow.
    KnownNames known_;
    HostWalk walk_;
    std::map<std::string, std::string> claimed_;  // player path -> the host path put there
};

// The directory itself is not recorded here: ChoosePutTarget moves the navigator there as a side
// effect.
struct PutTarget {
    std::string as_name;  // empty: into the directory the navigator stands in
};

// As cp: the destination is a directory to copy into, or, for a single source, the new
// name to store it as (a file there is replaced). Standard input needs a name.
PutTarget ChoosePutTarget(Navigator& nav, const std::vector<std::string>& args) {
    const bool from_stdin = args.front() == kStandardStream;
    // Runs over the sources after the first, leaving out the destination. "- name" passes because
    // there is nothing to visit, while "- a DIR" and "a - DIR" are both refused.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == kStandardStream || from_stdin) {
            throw UsageError("'-' (standard input) is put alone, to a player file name");
        }
    }
    const std::string& text = args.back();
    const PlayerPath destination = PlayerPath::Parse(text);
    const bool single = args.size() == 2;
    // Several sources, the root or a trailing slash can only mean a directory, so none is treated
    // as a new name here and GoTo has to find it.
    if (!single || destination.is_root() || text.back() == '/') {
        if (from_stdin) {
            throw Failure("standard input needs a player file name to be stored as, not " +
                          destination.text());
        }
        nav.GoTo(destination);
        return {};
    }
    const Located found = Locate(nav, destination.parent());
    if (!found.entry.is_directory()) throw Failure(found.path.text() + " is not a directory");
    nav.GoTo(destination.parent());
    const std::vector<Entry> entries = ListCurrent();
    if (const Entry* dir = FindDirectory(entries, destination.leaf())) {
        if (from_stdin) {
            throw Failure("standard input needs a player file name to be stored as; " +
                          destination.text() + " is a directory");
        }
        nav.Enter(*dir);
        return {};
    }
    // Here the leaf is either not there yet or is a file; PutFile later treats the second case as
    // a replacement. A name that is not acceptable is refused before any copying.
    CheckNewName(destination.leaf());
    return {destination.leaf()};
}

int RunPut(const PutOptions& options, const Globals& globals) {
    const std::vector<std::string>& args = options.args;
    if (args.size() < 2) throw UsageError("put needs HOSTPATH... PLAYERDIR");
    // Declared ahead of the session, so it is also destroyed after it.
    const ConverterPreload preload(options.transcode.has_value());
    Session session(globals, Need::Formatted);
    Answers answers(globals.answer());
    answers.Install();
    Progress progress(globals.quiet);
    Navigator nav;
    const PutTarget target = ChoosePutTarget(nav, args);
    // Created only after the destination has been accepted, and kept at this level because the
    // path it provides must stay usable until the copy is over.
    std::optional<StdinCopy> input;
    if (args.front() == kStandardStream) input.emplace();
    OverallProgress overall;
    // Counting means going through the host folders beforehand, so it is done only when progress
    // is shown. Standard input is a single file and needs no overall figure.
    if (progress.shown() && !input) {
        const Census census = CountHostFiles({args.begin(), args.end() - 1});
        if (census.many()) {
            overall.Plan(census.files, census.bytes);
            progress.ShowOverall(&overall);
        }
    }
    Tally tally;
    PutTranscoding transcoding(globals, options.transcode);
    std::map<std::string, std::string> folders;
    // Holds one path per source in the order of args, so that sources[i] belongs to args[i] in the
    // loop below.
    std::vector<std::string> sources;
    if (input) {
        sources.push_back(AbsoluteHostPath(input->path(), folders));
    } else {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            sources.push_back(AbsoluteHostPath(args[i], folders));
        // By the names the walk will ask for them, so each conversion is found ready.
        transcoding.Prescan(sources);
    }
    Putter putter(globals, options.follow_links, nav, answers, progress, tally, options.grouping,
                  transcoding);
    // A name is chosen only for a single source. Standard input always comes this way, since
    // ChoosePutTarget refuses it without a name, and it is put by the path of its copy because "-"
    // is no host path.
    if (!target.as_name.empty()) {
        putter.PutPath(input ? input->path() : args.front(), sources.front(), target.as_name);
        return tally.Code();
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        StopIfCancelled();
        putter.PutPath(args[i], sources[i]);
    }
    return tally.Code();
}

}  // namespace

void AddPutCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    // Parsing writes to these two after this function has returned, so they are shared with the
    // callbacks, which keep them alive.
    auto options = std::make_shared<PutOptions>();
    auto transcode = std::make_shared<std::string>();
    CLI::App* put = AddCommand(
        app, "put",
        "Copy host files and folders onto the player. The last argument is the player "
        "directory to copy into, or for a single source the new name to store it as ('-' "
        "reads standard input, and then a name is needed). A folder is merged into a directory "
        "of the same name, and an entry of the same name is replaced only after a Yes (-y, or "
        "on the terminal). A folder's entries are stored, and so played, in natural order (\"2\" "
        "before \"10\"); the paths named keep the order given. Progress shows on a terminal");
    put->add_option("HOSTPATH... PLAYERDIR", options->args,
                    "Host files or folders, then the player "
                    "directory")
        ->required()
        ->expected(2, INT_MAX);
    // The option is kept so that --files-first can exclude it; with neither flag the grouping
    // stays Mixed.
    auto* dirs = put->add_flag_callback(
        "--dirs-first", [options] { options->grouping = Grouping::DirsFirst; }, kDirsFirstHelp);
    put->add_flag_callback(
           "--files-first", [options] { options->grouping = Grouping::FilesFirst; },
           kFilesFirstHelp)
        ->excludes(dirs);
    put->add_flag("-L,--dereference", options->follow_links,
                  "Follow links to folders inside the folders copied (each folder is copied "
                  "once; a link that leads back into the copy is reported). Without it such "
                  "links are skipped, each with a note; links to files are always copied as "
                  "their target");
    // The braces give the value used for the bare flag: --transcode stores "192", and
    // --transcode=v2 stores "v2".
    CLI::Option* transcode_flag = put->add_flag(
        "--transcode{192}", *transcode,
        "Convert audio the player cannot play (FLAC, Ogg, Opus, M4A, WAV, ...) to MP3 on the "
        "way in, at KBPS kbit/s (default 192) or LAME's VBR level (--transcode=v2), keeping "
        "its tags");
    transcode_flag->type_name("[=KBPS|vN]");
    registry.Add(put, Journaled([options, transcode, transcode_flag, &globals] {
                     // The count tells a flag that was not given from one that was, which the text
                     // alone would not do reliably. It is known only after parsing, hence the
                     // evaluation at run time.
                     options->transcode = TranscodeQuality(transcode_flag->count() > 0, *transcode);
                     return RunPut(*options, globals);
                 }));
}

}  // namespace velk::cli
