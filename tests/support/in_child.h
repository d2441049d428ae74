// Runs a test body in a forked child, so that what would end the test process (a signal
// from a write the disk cannot take, an _exit) shows as a status instead.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace velk::test {

// The body's exit status (0: all held), or 100 when a signal ended the child.
inline int InChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace velk::test
