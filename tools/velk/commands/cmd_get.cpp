// velk get: copy player files and directories into a host folder.
#include <velk/velk.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "commands/commands.h"
#include "core/census.h"
#include "core/device.h"
#include "core/flash.h"
#include "core/host_dest.h"
#include "core/host_output.h"
#include "core/host_times.h"
#include "core/journal.h"
#include "core/meter.h"
#include "core/player.h"
#include "core/player_glob.h"
#include "core/progress.h"
#include "core/text.h"

namespace velk::cli {

namespace {

// Only a name that would leave the host folder is not made into a host file; every
// other byte is legal in a POSIX file name (the library refuses the same).
bool SafeHostName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The host folder the walk stands in; restored when the object ends.
class HostFolder {
  public:
    HostFolder() : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (saved_ < 0)
            throw Failure(std::string("cannot open the current folder: ") + std::strerror(errno));
    }
    ~HostFolder() {
        if (fchdir(saved_) != 0) {
            // Nothing more can be written safely relative to a lost folder.
            PrintError(std::string("cannot return to the host folder: ") + std::strerror(errno));
        }
        close(saved_);
    }
    HostFolder(const HostFolder&) = delete;
    HostFolder& operator=(const HostFolder&) = delete;

  private:
    int saved_;
};

// The library makes no host file for an entry whose chain is gone.
bool ChainPresent(const Entry& e) {
    return TakeFatCensus(ReadChips()).StartsAt(e.start_block);
}

class Getter {
  public:
    Getter(Navigator& nav, Progress& progress, Tally& tally, bool times)
        : nav_(nav), progress_(progress), tally_(tally), times_(times) {}

    void GetPath(std::string_view text) {
        const ScratchScope here(scratch_);
        try {
            for (const PlayerPath& path : ExpandPath(nav_, text)) {
                StopIfCancelled();
                GetLocated(Locate(nav_, path));
            }
        } catch (const Lost&) {
            throw;
        } catch (const Failure& e) {
            tally_.Failed(e.what());
        }
    }

    void GetLocated(const Located& found) {
        std::optional<ScratchScope> here;
        if (scratch_ == nullptr) here.emplace(scratch_);
        try {
            if (found.is_root) {
                GetChildren();
            } else if (found.entry.is_directory()) {
                GetFolder(found.entry);
            } else {
                GetFile(found.entry);
            }
        } catch (const Lost&) {
            throw;
        } catch (const Failure& e) {
            tally_.Failed(e.what());
        }
    }

  private:
    void GetOne(const Entry& entry) {
        try {
            if (entry.is_directory()) {
                GetFolder(entry);
            } else {
                GetFile(entry);
            }
        } catch (const Lost&) {
            throw;
        } catch (const Failure& e) {
            tally_.Failed(e.what());
        }
    }

    void CheckName(const Entry& e) const {
        if (!SafeHostName(e.name)) {
            throw Failure(nav_.where().child(e.name).text() +
                          ": the name holds a '/' and cannot be a host file name; skipped");
        }
    }

    void GetFile(const Entry& e) {
        CheckName(e);
        const PlayerPath source = nav_.where().child(e.name);
        HostOutput output(e.name, *scratch_);
        velk_progress* sink = progress_.Begin(source.text(), e.size);
        const int result = ReadInto(output, sink, e.name);
        progress_.End(result == 0);
        switch (result) {
            case 0:
                if (const std::string why = output.Commit(); !why.empty())
                    throw Failure(source.text() + ": " + why);
                meter::ReadBack(e.size);
                if (times_ && !output.KeepTime(e.write_time)) WarnTimeNotKept(e);
                tally_.Done();
                return;
            case 1:
                // A part of a file would pass for the whole later: it never had the name.
                PrintWarning("removed the partial copy of " + source.text());
                throw Cancelled();
            case -1: {
                if (e.size > 0 && !ChainPresent(e)) {
                    throw Failure(source.text() + ": the allocation table holds no chain for its " +
                                  std::to_string(e.size) +
                                  " bytes (a damaged player; run velk fsck); not copied");
                }
                throw Failure(source.text() + ": " + output.WriteFailure());
            }
            case -2:
                throw Failure("no such file on the player: " + source.text());
            default:
                throw Failure("reading " + source.text() + " gave the unexpected result " +
                              std::to_string(result));
        }
    }

    static int ReadInto(const HostOutput& output, velk_progress* sink, const std::string& name) {
        if (output.descriptor() >= 0)
            return velk_read_file_to_fd(sink, name.c_str(), output.descriptor());
        return velk_read_file_to(sink, name.c_str(), output.path().c_str());
    }

    void GetFolder(const Entry& e) {
        CheckName(e);
        const PlayerPath source = nav_.where().child(e.name);
        if (nav_.LeadsBack(e)) {
            throw Failure(source.text() +
                          ": the directory leads back to one above it (a damaged player)");
        }
        if (source.names().size() > static_cast<std::size_t>(VELK_MAX_DEPTH)) {
            throw Failure(source.text() + ": it stands deeper than the " +
                          std::to_string(VELK_MAX_DEPTH) +
                          " levels velk walks (run velk fsck); not copied");
        }
        // The player's directory first: one without a way back leaves no empty host folder.
        try {
            nav_.Enter(e);
        } catch (const Lost&) {
            // The way back is found from the root, so the other directories are still tried.
            if (!nav_.Recover()) throw;
            throw Failure(source.text() +
                          ": the directory has no valid '..' entry (a damaged player); its "
                          "entries are not copied");
        }
        if (mkdir(e.name.c_str(), 0777) != 0 && errno != EEXIST) {
            const std::string why = std::strerror(errno);
            nav_.Leave();
            throw Failure(source.text() + ": cannot make the host folder: " + why);
        }
        HostFolder back;
        if (chdir(e.name.c_str()) != 0) {
            const std::string why = std::strerror(errno);
            nav_.Leave();
            throw Failure(source.text() + ": cannot enter the host folder " + EscapeName(e.name) +
                          ": " + why);
        }
        tally_.Done();
        {
            const ScratchScope here(scratch_);
            GetChildren();
        }
        // Last: every file made inside, and the private folder's going, changed its time.
        KeepTime(".", e);
        nav_.Leave();
    }

    // The entry's date on the host copy, as cp -p keeps it; a host that refuses it keeps
    // the copy all the same.
    void KeepTime(const std::string& host_path, const Entry& e) const {
        if (times_ && !SetHostTime(host_path, e.write_time)) WarnTimeNotKept(e);
    }

    void WarnTimeNotKept(const Entry& e) const {
        PrintWarning(nav_.where().child(e.name).text() +
                     ": the date was not kept: " + std::strerror(errno));
    }

    void GetChildren() {
        for (const Entry& child : ListCurrent()) {
            if (child.is_link()) continue;
            StopIfCancelled();
            GetOne(child);
        }
    }

    // The files of one host folder share one private folder (HostOutputFolder): this
    // makes one current for a scope and puts the one before back after it.
    class ScratchScope {
      public:
        explicit ScratchScope(HostOutputFolder*& slot) : slot_(slot), saved_(slot) {
            slot_ = &mine_;
        }
        ~ScratchScope() { slot_ = saved_; }
        ScratchScope(const ScratchScope&) = delete;
        ScratchScope& operator=(const ScratchScope&) = delete;

      private:
        HostOutputFolder*& slot_;
        HostOutputFolder* saved_;
        HostOutputFolder mine_;
    };

    Navigator& nav_;
    Progress& progress_;
    Tally& tally_;
    bool times_;
    HostOutputFolder* scratch_ = nullptr;
};

// Counted first, so that a command of many files shows the whole of it.
void PlanOverall(Navigator& nav, const std::vector<std::string>& sources, Progress& progress,
                 OverallProgress& overall) {
    std::vector<PlayerPath> paths;
    for (const std::string& text : sources) {
        try {
            const std::vector<PlayerPath> matches = ExpandPath(nav, text);
            paths.insert(paths.end(), matches.begin(), matches.end());
        } catch (const Lost&) {
            throw;
        } catch (const Failure&) {
            // The copy says what is wrong with it.
        }
    }
    const Census census = CountPlayerFiles(nav, paths);
    if (!census.many()) return;
    overall.Plan(census.files, census.bytes);
    progress.ShowOverall(&overall);
}

// One player path to a new host name, or to standard output: got whole into a scratch
// folder first, then renamed into place (or copied out), as cp leaves no part behind.
int GetToName(const std::string& source, const std::string& dest, Getter& getter, Navigator& nav,
              Tally& tally) {
    const bool to_stdout = dest == kStandardStream;
    const std::vector<PlayerPath> matches = ExpandPath(nav, source);
    if (matches.size() != 1) {
        throw Failure(to_stdout ? "'" + EscapeName(source) +
                                      "' matches several entries; standard output takes one file"
                                : "no such host folder: " + EscapeName(dest) + " (" +
                                      EscapeName(source) + " matches several entries)");
    }
    const Located found = Locate(nav, matches.front());
    if (to_stdout && found.entry.is_directory()) {
        throw Failure(found.path.text() + " is a directory; standard output takes one file");
    }
    const std::string folder = to_stdout ? HostScratchHome() : HostParent(dest);
    if (!IsHostFolder(folder)) throw Failure("no such host folder: " + EscapeName(folder));
    HostScratch scratch(folder);
    {
        HostFolder back;
        if (chdir(scratch.path().c_str()) != 0) {
            throw Failure("cannot enter " + EscapeName(scratch.path()) + ": " +
                          std::strerror(errno));
        }
        getter.GetLocated(found);
    }
    const std::string name = found.is_root ? std::string() : found.entry.name;
    // A folder keeps what came, as cp -r does; a file that failed is not there at all.
    const bool whole_folder = found.is_root || found.entry.is_directory();
    if (whole_folder ? !IsHostFolder(scratch.path() + "/" + name) : tally.AnyFailed()) {
        return tally.Code();
    }
    if (to_stdout) {
        scratch.WriteOut(name);
    } else {
        scratch.MoveOut(name, dest);
    }
    return tally.Code();
}

int RunGet(const std::vector<std::string>& args, bool times, const Globals& globals) {
    if (args.size() < 2) throw UsageError("get needs PLAYERPATH... HOSTDIR");
    const std::string& dest = args.back();
    if (dest == kStandardStream && args.size() > 2) {
        throw UsageError("standard output ('-') takes one player file");
    }
    const bool to_name = args.size() == 2 && (dest == kStandardStream || !IsHostFolder(dest));
    if (!to_name && !IsHostFolder(dest)) {
        throw Failure("no such host folder: " + EscapeName(dest));
    }
    Session session(globals, Need::Formatted);
    HoldTablesWhileReading();
    Progress progress(globals.quiet);
    Navigator nav;
    Tally tally;
    Getter getter(nav, progress, tally, times);
    OverallProgress overall;
    if (progress.shown()) PlanOverall(nav, {args.begin(), args.end() - 1}, progress, overall);
    if (to_name) return GetToName(args.front(), dest, getter, nav, tally);
    HostFolder back;
    if (chdir(args.back().c_str()) != 0) {
        throw Failure("cannot enter the host folder " + EscapeName(args.back()) + ": " +
                      std::strerror(errno));
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        StopIfCancelled();
        getter.GetPath(args[i]);
    }
    return tally.Code();
}

}  // namespace

void AddGetCommand(CLI::App& app, Registry& registry, const Globals& globals) {
    auto args = std::make_shared<std::vector<std::string>>();
    auto no_times = std::make_shared<bool>(false);
    CLI::App* get = AddCommand(
        app, "get",
        "Copy player files and directories to the host. The last argument is the host folder "
        "to copy into, or for a single source the new name to give it ('-' writes one file "
        "to standard output). Quoted wildcards (*, ?, [...]) match player names; host files of the "
        "same name are replaced. Recordings come back unpacked, padded with zeros to whole "
        "504-byte pieces. Each copy takes its entry's date, as cp -p does (--no-times: not). "
        "Progress shows on a terminal");
    get->add_option("PLAYERPATH... HOSTDIR", *args, "Player paths, then the host folder")
        ->required()
        ->expected(2, INT_MAX);
    get->add_flag("--no-times", *no_times,
                  "Leave the host copies with the time of the copy instead of the player's date");
    registry.Add(get, [args, no_times, &globals] { return RunGet(*args, !*no_times, globals); });
}

}  // namespace velk::cli
