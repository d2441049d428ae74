// velk sync: make a player directory hold what a host folder holds, copying only what
// changed, in one batch inside the journal.
#include <velk/velk.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "commands/commands.h"
#include "core/answers.h"
#include "core/census.h"
#include "core/device.h"
#include "core/flash.h"
#include "core/journal.h"
#include "core/meter.h"
#include "core/player.h"
#include "core/progress.h"
#include "core/replacement.h"
#include "core/sync_plan.h"
#include "core/tags.h"
#include "core/text.h"
#include "transcode/put_transcoding.h"
#include "wire/stored_name.h"

namespace velk::cli {

namespace {

// The parser fills this struct, except transcode, which is worked out when the command runs.
struct SyncOptions {
    std::string host_dir;
    std::string player_dir;
    bool delete_missing = false;
    bool dry_run = false;
    std::string by = "natural";
    Grouping grouping = Grouping::Mixed;
    std::optional<Mp3Quality> transcode;  // --transcode
};

// Any word without a branch gives natural order. The parser admits only the five known words, so
// in practice that is "natural" itself.
HostKey KeyOf(const std::string& by) {
    if (by == "name") return HostKey::Name;
    if (by == "time") return HostKey::Time;
    if (by == "size") return HostKey::Size;
    if (by == "track") return HostKey::Track;
    return HostKey::Natural;
}

// Counts of finished steps; in a dry run, of what would be done. Folders made or entered have no
// count of their own, and failed also takes in host names that were rejected before planning.
struct Summary {
    int copied = 0;
    int replaced = 0;
    int deleted = 0;
    int unchanged = 0;
    int failed = 0;
};

// Walks the host folder and the player directory together and carries out the plan for each
// folder. Reach comes first, to settle where the navigator stands; SyncFolder then recurses. It
// must be built inside an open session, since it reads the chips at once, and it keeps references
// to all its helpers.
class Syncer {
  public:
    // With count, a silent dry run that counts what the sync will store.
    Syncer(const Globals& globals, const SyncOptions& options, Navigator& nav, Progress& progress,
           PutTranscoding& transcoding, Census* count = nullptr)
        : globals_(globals),
          o_(options),
          count_(count),
          nav_(nav),
          progress_(progress),
          transcoding_(transcoding),
          chips_(ReadChips()) {}

    // The host folder against the player directory here: the navigator's, when it is on
    // the player (on_player); a dry run plans a folder it would make as an empty one.
    void SyncFolder(const std::string& host, const PlayerPath& here, bool on_player) {
        std::vector<HostItem> items = ListHost(host);
        std::vector<PlayerItem> player;
        // Left empty for a folder that a dry run has not really made, so the plan sees nothing
        // there to keep, replace or delete.
        if (on_player) {
            for (const Entry& e : ListCurrent()) {
                if (e.is_link()) continue;
                player.push_back({e.name, e.is_directory(), e.size, e.write_time});
            }
        }
        // The plan for this folder is fixed before its first transfer; changes made by its own
        // steps do not alter it.
        const std::vector<SyncStep> steps =
            PlanFolder(std::move(items), player, o_.delete_missing, KeyOf(o_.by), o_.grouping);
        // Each run of files up to a folder is converted ahead of its transfers. The files
        // after a folder wait for it: expected sooner, they would come before the folder's
        // own files, which would pass them over.
        auto expect_run = [&](std::size_t from) {
            for (std::size_t i = from; i < steps.size() && !steps[i].directory; ++i) {
                const bool stores =
                    steps[i].action == SyncAction::Copy || steps[i].action == SyncAction::Replace;
                // A dry run announces nothing, so that it starts no conversion.
                if (stores && steps[i].converted && !o_.dry_run) {
                    transcoding_.Expect(host + "/" + steps[i].host_name);
                }
            }
        };
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // A run begins at the first step and after each folder. For files A and B, folder C
            // and file D, A and B are announced at step 0, and D only once C is finished.
            if (i == 0 || steps[i - 1].directory) expect_run(i);
            const SyncStep& step = steps[i];
            // Outside the try block, so a cancel noticed between steps is not taken for the
            // failure of one step.
            StopIfCancelled();
            try {
                Do(step, host, here, on_player);
            } catch (const Lost&) {
                throw;
            } catch (const Failure& e) {
                Failed(e.what());
            }
        }
    }

    const Summary& summary() const { return summary_; }

  private:
    // Counts in both modes but prints only in the real one, so the counting pass does not show
    // each error twice. That pass has its own summary, so its failures do not reach the final
    // figures.
    void Failed(const std::string& what) {
        ++summary_.failed;
        if (count_ == nullptr) PrintError(what);
    }
    void Note(const std::string& what) const {
        if (count_ == nullptr) PrintNote(globals_, what);
    }

    // Lists one host folder, without descending. Entries left out on purpose get a note; those
    // that should have been copied but cannot be are counted as failures. An unreadable folder
    // throws.
    std::vector<HostItem> ListHost(const std::string& folder) {
        std::vector<HostItem> items;
        // The pointer closes the directory on each way out, exceptions included.
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
        if (!dir) throw Failure(HostError(folder));
        while (const dirent* d = readdir(dir.get())) {
            const std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            std::string path = folder;
            path += '/';
            path += name;
            if (name.front() == '.') {
                Note("skipped " + EscapeName(path) + " (names beginning with '.' are not copied)");
                continue;
            }
            if (IsRunningJournal(path)) {
                Note("skipped " + EscapeName(path) + " (the undo journal of this command)");
                continue;
            }
            // Unlike a hidden name, this counts as a failure and affects the exit code.
            if (BeginsWithEscape(name)) {
                Failed(EscapeMessage(name) + "; not copied");
                continue;
            }
            struct stat st {};
            // This stat follows symbolic links, so a link is treated as the file or folder it
            // leads to, and a dangling one is reported as an error.
            if (stat(path.c_str(), &st) != 0) {
                Failed(HostError(path));
                continue;
            }
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
                Note("skipped " + EscapeName(path) + " (not a file or a folder)");
                continue;
            }
            // Asked for regular files only. The flag travels with the item into the plan, where it
            // decides which files are announced for conversion.
            const bool converted = S_ISREG(st.st_mode) && transcoding_.Converts(path, name);
            HostItem item{name, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtime), converted};
            // Reading tags means opening each file, so it is done only when the order needs them.
            // A file without tags keeps the item's default disc and track.
            if (o_.by == "track" && !item.directory) {
                if (const std::optional<Tags> tags = ReadHostTags(path, name)) {
                    item.disc = tags->disc;
                    item.track = tags->track;
                }
            }
            items.push_back(std::move(item));
        }
        return items;
    }

    // Prints the planned change in a dry run only; the counting pass is also a dry run and stays
    // silent.
    void Say(const std::string& what, const PlayerPath& path) const {
        if (o_.dry_run && count_ == nullptr) std::cout << what << ' ' << path.text() << '\n';
    }

    // Carries out one step. Counters go up only after the work has succeeded: a throw skips them,
    // and SyncFolder adds the step to failed instead, so no step is counted twice.
    void Do(const SyncStep& step, const std::string& host, const PlayerPath& here, bool on_player) {
        const PlayerPath target = here.child(step.player_name);
        const std::string source = host + "/" + step.host_name;
        switch (step.action) {
            case SyncAction::Unchanged:
                ++summary_.unchanged;
                return;
            // Nothing on either side is touched; the step ends as a failure and the rest of the
            // folder goes on.
            case SyncAction::Clash:
                throw Failure(EscapeName(source) + " and " + target.text() +
                              " cannot meet: one is a folder and the other a file, or another "
                              "host name is stored under the same player name; not synced");
            case SyncAction::Delete:
                Say("delete", target);
                if (!o_.dry_run) Delete(step, target);
                ++summary_.deleted;
                return;
            case SyncAction::Copy:
            case SyncAction::Replace: {
                const bool replace = step.action == SyncAction::Replace;
                Say(replace ? "replace" : "copy", target);
                // The counting pass adds up source sizes, as the size of a converted file is not
                // known without converting it.
                if (count_ != nullptr) {
                    ++count_->files;
                    count_->bytes += step.bytes;
                }
                if (!o_.dry_run) Store(source, step, target);
                ++(replace ? summary_.replaced : summary_.copied);
                return;
            }
            // Both lead to the same recursion; the last argument tells whether the directory is
            // already there.
            case SyncAction::Make:
            case SyncAction::Enter:
                Folder(source, step, target, on_player, step.action == SyncAction::Enter);
                return;
        }
    }

    // Makes the directory inside the current one from its bare name; the full path serves only the
    // messages. A full player and a full parent directory are told apart, and any other result
    // gives the plain message.
    static void MakeDirectory(const std::string& name, const PlayerPath& target) {
        const int made = Make_Dir_Flash(name.c_str());
        if (made != VELK_MKDIR_MADE) {
            throw Failure("cannot make " + target.text() +
                          (made == VELK_MKDIR_NO_BLOCK  ? ": the player is full"
                           : made == VELK_MKDIR_NO_SLOT ? ": its directory is full"
                                                        : ""));
        }
        meter::DirectoryMade(name);
    }

  public:
    // PLAYERDIR, made when it is missing (its parent must be there).
    bool Reach(const PlayerPath& destination) {
        // The result tells whether the destination really is on the player. When it is true, the
        // navigator stands inside it, which SyncFolder relies on to list it.
        const std::optional<Located> found = LocateIfPresent(nav_, destination);
        if (found && !found->entry.is_directory()) {
            throw Failure(destination.text() + " is a file on the player, not a directory");
        }
        if (found) {
            nav_.GoTo(destination);
            return true;
        }
        // The name is checked before anything is made, and the navigator then goes to the parent,
        // where the new directory will be created.
        CheckNewName(destination.leaf());
        nav_.GoTo(destination.parent());
        Say("make", destination);
        // Returns false with the navigator in the parent, so the caller has to plan the
        // destination as an empty directory instead of listing what is current.
        if (o_.dry_run) return false;
        MakeDirectory(destination.leaf(), destination);
        nav_.GoTo(destination);
        return true;
    }

  private:
    void Delete(const SyncStep& step, const PlayerPath& target) {
        if (del_file_Flash(step.player_name.c_str()) != VELK_DELETED) {
            throw Failure("cannot delete " + target.text());
        }
        meter::EntriesChanged(true);
    }

    // Makes the directory if needed, then syncs the host folder into it. In a dry run a directory
    // not yet made is only planned, with its full path carried along for the output.
    void Folder(const std::string& source, const SyncStep& step, const PlayerPath& target,
                bool on_player, bool exists) {
        if (!exists) {
            Say("make", target);
            if (o_.dry_run) {
                SyncFolder(source, target, false);
                return;
            }
            MakeDirectory(step.player_name, target);
        }
        if (!on_player) {
            SyncFolder(source, target, false);
            return;
        }
        // Entering takes an entry, not a name, and a directory made just above is not in any
        // earlier listing, so the current directory is read again.
        const std::vector<Entry> entries = ListCurrent();
        const Entry* dir = FindDirectory(entries, step.player_name);
        if (dir == nullptr) throw Failure("cannot find the directory " + target.text());
        nav_.Enter(*dir);
        SyncFolder(source, target, true);
        nav_.Leave();
    }

    // Stores one file. Conversion, size, space and readability are all settled before the
    // replacement begins, so those failures leave the old file alone. Afterwards the result is
    // checked, and a failed replacement also reports what became of the old file.
    void Store(const std::string& source, const SyncStep& step, const PlayerPath& target) {
        const FileToStore file = transcoding_.Prepare(source, step.host_name, step.bytes);
        // A converted file is measured by its own size, since the source's size says nothing about
        // the room it needs.
        const std::uint64_t bytes = file.converted.open() ? file.size : step.bytes;
        if (bytes > MaxChainBytes(chips_)) {
            throw Failure(EscapeName(source) +
                          " is too large for the player: a file holds at most " +
                          HumanSize(MaxChainBytes(chips_)));
        }
        // Read anew for each file, because earlier steps have changed the directory since the plan
        // was made.
        const std::vector<Entry> entries = ListCurrent();
        const Entry* existing = FindEntry(entries, step.player_name);
        const std::uint64_t block =
            static_cast<std::uint64_t>(chips_.front().geometry->block_bytes());
        // A file occupies whole blocks, so its size is rounded up to what deleting it gives back.
        // With blocks of 16384 bytes, an old file of 20000 bytes frees two blocks, 32768 bytes.
        const std::uint64_t reclaimed =
            existing != nullptr ? (existing->size + block - 1) / block * block : 0;
        const auto free = static_cast<std::uint32_t>(check_Flash_fat_space());
        // The old file's blocks count as room for the new one, so a replacement can pass although
        // the free space alone is too small. The sum is 64 bits wide and cannot wrap.
        if (bytes > free + reclaimed) {
            throw Failure("not enough space on the player for " + EscapeName(source) + ": need " +
                          HumanSize(bytes) + ", " + HumanSize(free) + " free");
        }
        CheckReadable(source, file);
        const bool replacing = existing != nullptr;
        Replacement replacement(target, replacing, bytes, free);
        // Writes the file under the name the replacement asks for. A name other than the final one
        // is an interim copy and is used as given; for the final one, the name prepared with the
        // file is written.
        const auto copy = [&](const std::string& as) {
            const bool interim = as != step.player_name;
            velk_progress* sink = progress_.Begin(WithStatus(target.text(), transcoding_), bytes);
            const int copied = WriteToPlayer(sink, file, interim ? as : file.name);
            progress_.End(copied == VELK_TRANSFER_DONE);
            return copied;
        };
        // Replacing what changed is what sync is for: it asks nothing.
        const int result = replacement.Store(
            copy, [] { return true; }, [] {});
        // Handled ahead of the failure checks, so a cancel is not reported as a file that could
        // not be copied. Only a replacement has an old file to account for.
        if (result == VELK_TRANSFER_CANCELLED) {
            if (replacing) replacement.OnCancel(globals_, target.text());
            throw Cancelled();
        }
        try {
            // A size that changed is the likeliest reason for a source the library refused.
            if (result == VELK_TRANSFER_FAILED && !file.converted.open()) CheckSize(source, step);
            CheckStored(result, source, step, target);
        } catch (const Failure& e) {
            // A new file has no earlier version to report on, so its failure passes on unchanged.
            if (!replacing) throw;
            const std::string kept = replacement.OnFailure(target.text());
            // The rollback's repair leaves the library at the root.
            if (replacement.rolled_back() && !nav_.Recover()) {
                throw Lost(e.what() + kept + "; " + nav_.where().text() +
                           " cannot be reached again; stopped");
            }
            throw Failure(e.what() + kept);
        }
        // Reached only after the file was found on the player, and counts converted bytes where
        // there was a conversion.
        meter::Stored(bytes);
    }

    // Throws only if the source now has another size than when it was listed. If it cannot be read
    // or is unchanged, it returns and leaves the report to CheckStored.
    static void CheckSize(const std::string& source, const SyncStep& step) {
        struct stat now {};
        if (stat(source.c_str(), &now) != 0 ||
            static_cast<std::uint64_t>(now.st_size) == step.bytes)
            return;
        throw Failure(EscapeName(source) + " changed size while it was copied (" +
                      std::to_string(step.bytes) + " bytes, now " + std::to_string(now.st_size) +
                      "); nothing of it was stored");
    }

    static void CheckStored(int result, const std::string& source, const SyncStep& step,
                            const PlayerPath& target) {
        if (result != VELK_TRANSFER_DONE) {
            throw Failure("cannot copy " + EscapeName(source) + " to " + target.text() +
                          " (result " + std::to_string(result) + ")");
        }
        // A transfer reported as done is confirmed by listing the directory again; a missing entry
        // is reported as lack of room.
        const std::vector<Entry> after = ListCurrent();
        if (FindEntry(after, step.player_name) == nullptr)
            throw Failure("no room for " + target.text());
    }

    const Globals& globals_;
    const SyncOptions& o_;
    // Null in the real sync and in a plain dry run; set only in the counting pass, where it also
    // silences all output.
    Census* count_;
    Navigator& nav_;
    Progress& progress_;
    PutTranscoding& transcoding_;
    std::vector<Chip> chips_;
    Summary summary_;
};

// What the sync will store, for its overall progress: the same walk as a dry run, silent.
Census CountSync(const Globals& globals, const SyncOptions& o, Navigator& nav, Progress& progress,
                 PutTranscoding& transcoding, const std::string& host,
                 const PlayerPath& destination) {
    // A copy, because the syncer keeps a reference to its options and the caller's must not turn
    // into a dry run. It is declared before the syncer and so outlives it.
    SyncOptions counting = o;
    counting.dry_run = true;
    Census census;
    Syncer counter(globals, counting, nav, progress, transcoding, &census);
    try {
        const bool on_player = counter.Reach(destination);
        counter.SyncFolder(host == "/" ? "" : host, destination, on_player);
    } catch (const Lost&) {
        // A lost player is not a matter for the second pass to discover, so it goes straight up.
        // After any other failure the census keeps what was counted so far.
        throw;
    } catch (const Failure&) {
        // The sync itself says what is wrong.
    }
    return census;
}

// Checks the host folder, opens the session, counts the work if progress is shown, then syncs for
// real. The host folder comes first, so a mistyped path fails before the player is opened.
int RunSync(const SyncOptions& o, const Globals& globals) {
    struct stat st {};
    if (stat(o.host_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Failure("no such host folder: " + EscapeName(o.host_dir));
    }
    const ConverterPreload preload(o.transcode.has_value());
    Session session(globals, Need::Formatted);
    Answers answers(Answer::Yes);  // replacing what changed is what sync is for
    answers.Install();
    Progress progress(globals.quiet);
    Navigator nav;
    const PlayerPath destination = PlayerPath::Parse(o.player_dir);
    // The stage names each host file by a link, which must hold the whole path.
    std::array<char, PATH_MAX> real{};
    if (realpath(o.host_dir.c_str(), real.data()) == nullptr) {
        throw Failure(HostError(o.host_dir));
    }
    const std::string host(real.data());
    PutTranscoding transcoding(globals, o.transcode);
    OverallProgress overall;
    // The counting walk lists every folder twice over the whole run, so it is made only when an
    // overall bar can be shown and something will be stored.
    if (progress.shown() && !o.dry_run) {
        if (const Census census =
                CountSync(globals, o, nav, progress, transcoding, host, destination);
            census.many()) {
            overall.Plan(census.files, census.bytes);
            progress.ShowOverall(&overall);
        }
    }
    Syncer syncer(globals, o, nav, progress, transcoding);
    // Needed even after the counting pass, which made nothing and left the navigator elsewhere:
    // this call creates the destination if necessary and stands in it.
    const bool on_player = syncer.Reach(destination);
    syncer.SyncFolder(host == "/" ? "" : host, destination, on_player);
    const Summary& s = syncer.summary();
    std::cout << (o.dry_run ? "would have " : "") << "copied " << s.copied << ", replaced "
              << s.replaced << ", deleted " << s.deleted << ", unchanged " << s.unchanged
              << ", failed " << s.failed << '\n';
    if (s.failed == 0) return kExitDone;
    // Unchanged files count as success here: three unchanged and one failed is a partial result,
    // while one failed and nothing else is a failure.
    return s.copied + s.replaced + s.deleted + s.unchanged > 0 ? kExitPartly : kExitFailed;
}

}  // namespace

void AddSyncCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    // Shared with the callbacks, which run after this function has returned.
    auto options = std::make_shared<SyncOptions>();
    CLI::App* sync = AddCommand(
        app, "sync",
        "Make a player directory hold what a host folder holds. New files are copied, and files "
        "whose size or date differs are replaced; unchanged files are not touched. Folders are "
        "filled in natural order (--by for another). The sync is one batch inside the journal; "
        "a changed file is copied beside the old one and takes its place once whole (on a "
        "player without room for both, the batch is committed just before it), so that a "
        "cancel or a cut keeps the old file");
    sync->add_option("HOSTDIR", options->host_dir, "The host folder")->required();
    sync->add_option("PLAYERDIR", options->player_dir, "The player directory")->required();
    sync->add_flag("--delete", options->delete_missing,
                   "Delete what the player holds there and the host folder does not");
    sync->add_flag("--dry-run", options->dry_run, "Print what would change; change nothing");
    sync->add_option("--by", options->by,
                     "The order new entries are stored in, as sort has them: natural (default); "
                     "name (bytewise); track (disc and track number of the MP3 tags, files "
                     "without them after); time (oldest first); size (smallest first)")
        ->check(CLI::IsMember({"natural", "name", "track", "time", "size"}));
    auto* dirs = sync->add_flag_callback(
        "--dirs-first", [options] { options->grouping = Grouping::DirsFirst; }, kDirsFirstHelp);
    sync->add_flag_callback(
            "--files-first", [options] { options->grouping = Grouping::FilesFirst; },
            kFilesFirstHelp)
        ->excludes(dirs);
    // The flag's text is kept apart from the options until the command runs. A bare --transcode
    // stores the default written in braces, 192.
    auto transcode = std::make_shared<std::string>();
    CLI::Option* transcode_flag = sync->add_flag(
        "--transcode{192}", *transcode,
        "Convert audio the player cannot play to MP3 on the way in, as put --transcode does; "
        "a converted file is synced again only when its source's date changes");
    transcode_flag->type_name("[=KBPS|vN]");
    registry.Add(sync, Journaled([options, transcode, transcode_flag, &globals] {
                     // Done inside the callback because the flag's count is known only after
                     // parsing. The count tells a flag that was left out from one that was given.
                     options->transcode = TranscodeQuality(transcode_flag->count() > 0, *transcode);
                     return RunSync(*options, globals);
                 }));
}

}  // namespace velk::cli
