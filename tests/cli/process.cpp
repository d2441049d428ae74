/*
 * Runs a program as a child with its standard descriptors replaced, and gathers its output and
 * exit code into a Result. One path gives the child three pipes; the other puts its stderr on a
 * pseudo-terminal and can act on the child partway through. Both start it with Spawn, close the
 * parent's copies of the child's pipe ends, read to the end and only then call Wait. That order
 * matters: a child blocked on a full pipe would not exit, and a write end still open here would
 * keep the reader from seeing the end.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velk::cli_test {

namespace {

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Splits at the first '=', so a value may hold more of them: "A=b=c" becomes A with "b=c".
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars.erase("VELK_IMAGE");
    vars.erase("VELK_METER");  // a meter line on stderr would be output no test expects
    vars["TZ"] = "UTC0";
    for (const auto& [name, value] : options.env) {
        if (value.empty()) {
            vars.erase(name);
        } else {
            vars[name] = value;
        }
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    return env;
}

// The pointers lead into the strings' own buffers, so the vector must outlive them unchanged. The
// closing null is how execve finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        std::array<int, 2> fds{};
        // With O_CLOEXEC the child's execve drops every inherited pipe end; the copies dup2 makes
        // on 0 to 2 lack the flag and stay. Otherwise the child would hold the write end of its
        // own stdin and never see it end.
        if (pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
};

// Forks and runs velk with the given descriptors as its stdin, stdout and stderr.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options, int in, int out, int err) {
    // Both lists are built before the fork, leaving the child little but system calls to make
    // before execve.
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = ChildEnvironment(options);
    std::vector<char*> argv = Pointers(argv_strings);
    std::vector<char*> envp = Pointers(env_strings);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // _exit skips the exit handlers and buffered output copied from the test process. A failed
    // chdir shows up as code 126, a failed execve as 127.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGINT, signal 2, gives 130.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads both pipes until each reports its end.
void Drain(int out_fd, int err_fd, Result& result) {
    // Both pipes are polled together: reading one to its end first could leave the child stuck
    // writing to the other.
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<char, 65536> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("velk hangs");
        // The one-second timeout brings the loop back to the deadline check even when the child is
        // silent.
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event counts, not just POLLIN, since a closed pipe may report only a hang-up;
            // the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n <= 0) {
                // poll skips a negative descriptor, and the loop ends once both are negative.
                fds[i].fd = -1;
                continue;
            }
            std::string& text = i == 0 ? result.out : result.err;
            text.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

Result RunVelk(const std::vector<std::string>& args, const RunOptions& options) {
    return RunProgram(VELK_BIN, args, options);
}

Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options) {
    Pipe in, out, err;
    const pid_t pid = Spawn(program, args, options, in.read, out.write, err.write);
    close(in.read);
    close(out.write);
    close(err.write);
    // Inputs are a few answers, well below a pipe's buffer.
    if (!options.input.empty()) {
        const ssize_t n = write(in.write, options.input.data(), options.input.size());
        (void)n;
    }
    // Closed even when there was no input, so that a child reading stdin gets its end instead of
    // waiting.
    close(in.write);
    Result result;
    Drain(out.read, err.read, result);
    close(out.read);
    close(err.read);
    result.code = Wait(pid);
    return result;
}

Result RunVelkSignalledOnTerminal(const std::vector<std::string>& args, const RunOptions& options,
                                  const std::string& wait_for, int signal_number) {
    return RunVelkActingOnTerminal(args, options, wait_for,
                                   [signal_number](int pid) { kill(pid, signal_number); });
}

Result RunVelkActingOnTerminal(const std::vector<std::string>& args, const RunOptions& options,
                               const std::string& wait_for, const std::function<void(int)>& act) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    // Held open here too, so the terminal never reads as hung up before the child
    // has it; the child's stdout ending tells when it is done.
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Pipe out;
    const pid_t pid = Spawn(VELK_BIN, args, options, null_in, out.write, slave);
    close(null_in);
    close(out.write);
    Result result;
    bool signalled = false;
    std::array<pollfd, 2> fds{{{out.read, POLLIN, 0}, {master, POLLIN, 0}}};
    std::array<char, 65536> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (fds[0].fd >= 0) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("velk hangs");
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(master, buffer.data(), buffer.size());
            if (n > 0) result.err.append(buffer.data(), static_cast<std::size_t>(n));
            // The search covers all the text so far, so a match split between two reads is still
            // found. The flag makes act run once at most, however often the text returns.
            if (!signalled && result.err.find(wait_for) != std::string::npos) {
                signalled = true;
                kill(pid, SIGSTOP);
                act(pid);
                // An ordinary signal sent by act stays pending while the child is stopped and is
                // delivered on this resume.
                kill(pid, SIGCONT);
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read(out.read, buffer.data(), buffer.size());
            if (n <= 0) {
                fds[0].fd = -1;
            } else {
                result.out.append(buffer.data(), static_cast<std::size_t>(n));
            }
        }
    }
    result.code = Wait(pid);
    // What the child wrote last is still in the terminal.
    fcntl(master, F_SETFL, O_NONBLOCK);
    // The terminal is still open here, so a blocking read would wait forever once it is empty;
    // without blocking, it fails and ends the loop.
    for (ssize_t n; (n = read(master, buffer.data(), buffer.size())) > 0;) {
        result.err.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(out.read);
    close(slave);
    close(master);
    // Puts the reason in the captured text, so a failed expectation that prints err shows that
    // wait_for never appeared.
    if (!signalled) result.err += "\n[test: the child was never acted on]";
    return result;
}

}  // namespace velk::cli_test
