#include "core/cli_core.h"

#include <velk/velk.h>

#include <cstdio>

namespace velk::cli {

namespace {

volatile std::sig_atomic_t g_cancel = 0;

extern "C" void OnCancelSignal(int) {
    g_cancel = 1;
}

void PrintLine(std::string_view prefix, std::string_view what) {
    std::fprintf(stderr, "velk: %.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
                 static_cast<int>(what.size()), what.data());
}

}  // namespace

void PrintError(std::string_view what) {
    // Once the host has failed the image, what the player's side says next (no space
    // on the player, a table that cannot be loaded) follows from that: one true line.
    static bool host_told = false;
    const char* host = velk_host_error();
    if (host != nullptr && *host != '\0') {
        if (!host_told) PrintLine("error: ", host);
        host_told = true;
        return;
    }
    PrintLine("error: ", what);
}
void PrintWarning(std::string_view what) {
    PrintLine("warning: ", what);
}

void PrintNote(const Globals& globals, std::string_view what) {
    if (!globals.quiet) PrintLine("", what);
}

void InstallCancelSignals() {
    struct sigaction action {};
    action.sa_handler = OnCancelSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: an interrupted host read or image write must not look like
    // the end of a file to the library.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);  // a closed terminal cancels as Ctrl-C does
}

bool CancelRequested() {
    return g_cancel != 0;
}

void StopIfCancelled() {
    if (CancelRequested()) throw Cancelled();
}

void Tally::Failed(std::string_view what) {
    PrintError(what);
    ++failed_;
}

int Tally::Code() const {
    if (failed_ == 0) return kExitDone;
    return done_ > 0 ? kExitPartly : kExitFailed;
}

}  // namespace velk::cli
