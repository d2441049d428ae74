// velk mount / velk umount: the player as a folder every program can use.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "core/device.h"
#include "core/journal.h"
#include "mount/mount_fs.h"

namespace velk::cli {

namespace {

// Serve puts this before its process id in the mount's source name, and ServerOf looks for it
// there to find the process again. Both sides must use the same prefix, or umount no longer knows
// its own mounts.
constexpr const char* kFsnamePrefix = "velk:";

// What the command line gave, not yet checked; OptionsOf turns it into the options of the mount.
// Each -o is one element and may itself be a list with commas.
struct MountCommand {
    std::string mountpoint;
    bool foreground = false;
    std::vector<std::string> options;  // -o
    bool debug = false;
};

// Gives the path with links and relative parts resolved. The kernel lists mounts by such a path,
// and RunUnmount resolves its argument the same way to find them.
std::string AbsoluteFolder(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        throw Failure("no folder '" + path + "' to mount on: " + std::strerror(errno));
    }
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        throw Failure("'" + path + "' is not a folder");
    return resolved;
}

// The idle time before the mount commits, in seconds: 0 commits as soon as no file is
// open for writing.
double CommitSeconds(const std::string& text) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then stops at the end as if all had been read.
    // For "5s" it stops at the s, short of the end, and the value is refused. The negated
    // comparison also catches a NaN, which is not >= 0; "1.5" is accepted.
    if (text.empty() || end != text.c_str() + text.size() || !(seconds >= 0) || seconds > 86400) {
        throw UsageError("mount option commit=" + text +
                         ": give the idle seconds before a commit, 0 to 86400");
    }
    return seconds;
}

// Checks everything before a process is started or the player opened, so mistakes in the command
// line are reported directly. The list "ro,commit=5" sets read_only and 5 seconds; if commit is
// given twice, the last one counts.
mount::MountOptions OptionsOf(const MountCommand& c) {
    mount::MountOptions o;
    o.mountpoint = AbsoluteFolder(c.mountpoint);
    o.debug = c.debug;
    for (const std::string& list : c.options) {
        std::stringstream words(list);
        for (std::string word; std::getline(words, word, ',');) {
            if (word == "ro") {
                o.read_only = true;
            } else if (word.rfind("commit=", 0) == 0) {
                // 7 is the length of "commit=", so the text after the equals sign is passed on.
                o.commit_idle_seconds = CommitSeconds(word.substr(7));
            } else if (word != "rw" && !word.empty()) {
                // rw is accepted but sets nothing, and empty words, as from a doubled comma, are
                // ignored. Anything else is refused, so a misspelt option does not go unnoticed.
                throw UsageError("unknown mount option '" + word +
                                 "' (velk knows ro, rw and commit=SECONDS)");
            }
        }
    }
    return o;
}

// Serves the mount on this process until it is unmounted; mounted() runs once the
// folder shows the player.
int Serve(mount::MountOptions options, const Globals& globals,
          const std::function<void()>& mounted) {
    // The Session lives as long as this function, and ServeMount returns only when the mount ends,
    // so the player stays held for the whole life of the mount.
    Session session(globals, Need::Formatted);
    options.journal_path = JournalPathFor(session.device());
    options.journal_player = PlayerNameFor(session.device());
    // Writes wait, as the commands' do, until the user has decided on a journal kept aside.
    if (const std::vector<std::string> held = HeldJournals(session.device());
        !held.empty() && !options.read_only) {
        throw Failure("an undo journal is kept aside for this player ('" + held.front() +
                      "'); not mounted: see velk journal show, then velk journal apply "
                      "--force or velk journal discard (or mount with -o ro)");
    }
    std::error_code ec;
    // The journal's folder may not exist yet on a first use.
    std::filesystem::create_directories(std::filesystem::path(options.journal_path).parent_path(),
                                        ec);
    // The process id in the source name lets umount wait for the process to let
    // the player go.
    options.fsname = kFsnamePrefix + std::to_string(getpid());
    std::string error;
    // The error text is filled by ServeMount and becomes the message of the Failure. In the
    // background case that message travels on through the pipe to the waiting parent.
    if (mount::ServeMount(options, mounted, error) != 0) throw Failure(error);
    return kExitDone;
}

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from where it stopped. On an
        // error it gives up without a word; the parent then sees the pipe end early.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Run once the mount is up, so that the background process no longer holds the terminal, or a pipe
// the command was started with, on its standard streams.
void DetachFromTerminal() {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // If one of the standard streams was closed at the start, open may have returned 0, 1 or 2
    // itself. Closing that one would undo the work of dup2.
    if (null > 2) close(null);
}

// The parent waits for the child's word: "K" mounted, else "E" and the reason.
int RunInBackground(const mount::MountOptions& options, const Globals& globals) {
    int word[2];
    if (pipe(word) != 0)
        throw Failure(std::string("cannot start the mount: ") + std::strerror(errno));
    // The fork comes before Serve, so the Session is made in the child alone, and the process id
    // put in the source name is that of the process that goes on serving.
    const pid_t child = fork();
    if (child < 0) throw Failure(std::string("cannot start the mount: ") + std::strerror(errno));
    if (child == 0) {
        close(word[0]);
        // A session of its own keeps the child from being hung up together with the terminal.
        setsid();
        int code = kExitFailed;
        try {
            code = Serve(options, globals, [&] {
                WriteAll(word[1], "K");
                // Closing the pipe ends the parent's read loop; while it stays open, the parent
                // waits even though the K has arrived.
                close(word[1]);
                DetachFromTerminal();
            });
        } catch (const std::exception& e) {
            WriteAll(word[1], std::string("E") + e.what());
        }
        // Leaves without running the exit handlers or flushing the output buffers the child copied
        // from its parent, which would otherwise be done twice.
        _exit(code);
    }
    // The parent's own copy of the write end must go, or read would never report the end of the
    // pipe, even after the child has died.
    close(word[1]);
    std::string reply;
    char buffer[512];
    for (ssize_t n; (n = read(word[0], buffer, sizeof buffer)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    close(word[0]);
    // The child goes on serving and is not waited for. In the other case it has ended or is about
    // to, and is waited for below.
    if (!reply.empty() && reply.front() == 'K') {
        PrintNote(globals, "mounted on " + options.mountpoint + "; unmount with: velk umount " +
                               options.mountpoint);
        return kExitDone;
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The leading E is cut off the message. An empty reply means that the child ended without a
    // word, as after a crash.
    throw Failure(reply.size() > 1 ? reply.substr(1) : "the mount process ended without mounting");
}

// In the foreground there is no one to tell that the mount is up, so the callback is empty.
int RunMount(const MountCommand& c, const Globals& globals) {
    const mount::MountOptions options = OptionsOf(c);
    if (c.foreground) return Serve(options, globals, nullptr);
    return RunInBackground(options, globals);
}

// mountinfo writes a space, tab, newline and backslash of a path as octal escapes.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three more characters must follow the backslash. "\040" becomes a space and skips four
        // characters in all; a backslash not followed by three octal digits is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The file system mounted on folder, from mountinfo.
struct MountedAt {
    bool mounted = false;
    std::string type;
    std::string source;
};

// Reads to the end instead of stopping at the first match: mounts can be stacked on one folder,
// and the later line is the one on top. With no match, mounted stays false.
MountedAt FindMount(const std::string& folder) {
    MountedAt found;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (UnescapeMountField(point) != folder) continue;
        // The number of fields before the lone dash varies, so the type and source are found from
        // the dash and not by counting. A tail of "fuse velk:4242 rw" gives the type fuse and the
        // source velk:4242.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        found = MountedAt{true, "", ""};
        tail >> found.type >> found.source;
    }
    return found;
}

// The process serving a velk mount, from its source name; 0 when unknown.
pid_t ServerOf(const MountedAt& mount) {
    if (mount.source.rfind(kFsnamePrefix, 0) != 0) return 0;
    // For "velk:4242" this gives 4242. Text that is not a number gives 0, which callers take as
    // unknown.
    return static_cast<pid_t>(std::atol(mount.source.c_str() + std::strlen(kFsnamePrefix)));
}

int RunUnmount(const std::string& mountpoint, const Globals& globals) {
    char resolved[PATH_MAX];
    // A mount whose process died cannot be looked into; its path still unmounts.
    const bool looked_into = realpath(mountpoint.c_str(), resolved) != nullptr;
    // errno still holds the reason of the failed realpath. Only a folder that does not exist ends
    // the command; with other errors the path is used as the user typed it.
    if (!looked_into && errno == ENOENT) throw Failure("no such folder: " + mountpoint);
    const std::string folder = looked_into ? resolved : mountpoint;
    const MountedAt mount = FindMount(folder);
    if (looked_into && !mount.mounted) throw Failure(folder + " is not mounted");
    // Keeps umount from taking down a mount of some other program. The test is left out for a
    // folder that could not be looked into, whose mount may not be found under the typed path.
    if (looked_into && ServerOf(mount) == 0) {
        throw Failure(folder + " is not a velk mount (it is " + mount.type + ")");
    }
    // Taken before the unmount, since the entry that names the process is gone from mountinfo
    // afterwards.
    const pid_t server = ServerOf(mount);
    std::vector<std::string> words = {"fusermount3", "-u", folder};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // argv points into the strings of words, so words must stay unchanged until the spawn is done.
    // The list ends with a null pointer, as exec needs.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) != 0) {
        throw Failure("cannot run fusermount3 (Debian: apt-get install fuse3)");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw Failure("fusermount3 could not unmount " + folder + " (is a file on it still open?)");
    }
    // The player is free again only once the serving process has let it go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Signal 0 sends nothing and only asks whether the process exists. The wait asks every 10 ms,
    // gives up after 60 seconds, and is skipped if the server is unknown.
    while (server > 0 && kill(server, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PrintNote(globals, "unmounted " + folder);
    return kExitDone;
}

}  // namespace

void AddMountCommands(CLI::App& app, Registry& registry, const Globals& globals) {
    // Kept alive by the handler, which runs after the parser has filled it.
    auto mount_command = std::make_shared<MountCommand>();
    CLI::App* mount = AddCommand(app, "mount",
                                 "Show the player as a folder that every program can use. "
                                 "A file written is staged in $TMPDIR and stored on the player "
                                 "when it is closed");
    mount->add_option("MOUNTPOINT", mount_command->mountpoint, "An empty folder")->required();
    mount->add_flag("-f,--foreground", mount_command->foreground, "Stay in the foreground");
    mount
        ->add_option("-o", mount_command->options,
                     "Mount options: ro (read only), rw, commit=SECONDS (idle time before the "
                     "changes are committed to the player; 2 by default)")
        ->type_name("OPTIONS");
    // Meant for -f because a background mount sends its standard streams to /dev/null once it is
    // up, and the trace would be lost there.
    mount->add_flag("--debug", mount_command->debug, "Trace every file system call (with -f)");
    registry.Add(mount, [mount_command, &globals] { return RunMount(*mount_command, globals); });

    auto unmount_point = std::make_shared<std::string>();
    CLI::App* unmount = AddCommand(app, "umount",
                                   "Unmount a folder velk mount made. velk waits until the "
                                   "player is free again");
    unmount->add_option("MOUNTPOINT", *unmount_point, "The mounted folder")->required();
    registry.Add(unmount,
                 [unmount_point, &globals] { return RunUnmount(*unmount_point, globals); });
}

}  // namespace velk::cli

#if !defined(VELK_HAVE_FUSE)
// Built without libfuse3: the command is there and says what is missing.
int velk::mount::ServeMount(const MountOptions&, const std::function<void()>&, std::string& error) {
    // The non-zero result makes Serve throw this text, so it reaches the user the same way as a
    // mount that failed.
    error = "this build of velk has no FUSE support (Debian: libfuse3-dev, then rebuild)";
    return 1;
}
#endif
