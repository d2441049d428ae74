// The shared core of the velk commands: exit codes, diagnostics, the global
// options, the cancel flag that signals raise, and the tally of several paths.
#pragma once

#include <csignal>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velk::cli {

enum ExitCode : int {
    kExitDone = 0,
    kExitFailed = 1,
    kExitPartly = 2,  // some of several paths failed
    kExitUsage = 64,
    kExitCancelled = 130,
};

inline constexpr const char* kExitCodesHelp =
    "Exit codes: 0 done, 1 failed, 2 partly done (some of several paths failed),\n"
    "64 usage error, 130 cancelled (Ctrl-C or SIGTERM).";

// Ends the command with "velk: error: <what>" and exit code 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends the command with a usage error (exit code 64).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends the command with "velk: cancelled" (or the reason given) and exit code 130; what
// was done before it stays.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
    explicit Cancelled(const std::string& why) : std::runtime_error(why) {}
};

// How the replace questions of the library are answered.
enum class Answer { Ask, Yes, No };

// The options every command shares.
struct Globals {
    std::string image;  // --image; empty: VELK_IMAGE, then ./player.img
    bool quiet = false;
    bool yes = false;
    bool no = false;
    bool meter = false;  // --meter (meter.h)
    // --wait: how long a command waits for a player another process holds (a mount
    // holds it until its unmount).
    double wait_seconds = 60;
    Answer answer() const { return yes ? Answer::Yes : no ? Answer::No : Answer::Ask; }
};

// Diagnostics go to stderr; data to stdout only.
void PrintError(std::string_view what);
void PrintWarning(std::string_view what);
// A remark the user may silence with -q.
void PrintNote(const Globals& globals, std::string_view what);

// SIGINT and SIGTERM only raise the flag: a transfer sees it at its next poll and
// takes the cancel path, every other operation runs to its commit first.
void InstallCancelSignals();
bool CancelRequested();
// Throws Cancelled when a signal came; called between one path and the next.
void StopIfCancelled();

// Counts the outcome of each path of a command that takes several.
class Tally {
  public:
    void Done() { ++done_; }
    // Prints the failure and counts it.
    void Failed(std::string_view what);
    bool AnyFailed() const { return failed_ > 0; }
    int Code() const;

  private:
    int done_ = 0;
    int failed_ = 0;
};

}  // namespace velk::cli
