// Running the velk binary as a child process, with its output captured.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velk::cli_test {

struct Result {
    int code = -1;  // exit code, or 128 + signal when killed
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;    // empty: the test's own
    std::string input;  // fed to stdin, then closed
    // Variables to set ("" unsets); VELK_IMAGE and VELK_METER are unset unless given here.
    std::map<std::string, std::string> env;
};

// Runs velk with args and waits for it.
Result RunVelk(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs another program the same way.
Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// Runs velk with stderr on a pseudo-terminal (so it shows progress). Once stderr
// has shown `wait_for`, the child is stopped, sent `signal_number` and resumed, so
// the signal lands in the middle of what it was doing.
Result RunVelkSignalledOnTerminal(const std::vector<std::string>& args, const RunOptions& options,
                                  const std::string& wait_for, int signal_number);
// The same, but what is done to the stopped child is `act` (given its pid): a host file
// changed in the middle of its copy, say.
Result RunVelkActingOnTerminal(const std::vector<std::string>& args, const RunOptions& options,
                               const std::string& wait_for, const std::function<void(int)>& act);

}  // namespace velk::cli_test
