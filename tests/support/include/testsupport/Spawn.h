// Child processes of tests: servers and tools started with their arguments.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// In a forked child: runs all[0] with the rest as its arguments (found on
// PATH when searchPath); never returns.
[[noreturn]] inline void ExecOrExit(std::vector<std::string> all, bool searchPath = false) {
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (searchPath) {
        execvp(argv[0], argv.data());
    } else {
        execv(argv[0], argv.data());
    }
    _exit(127);
}

// Starts a server whose stdout the test reads: its pid (-1 when none could be
// started) and the reading end of its stdout in *readFd. A test that dies (a
// sanitizer's halt) takes the server with it, rather than leaving it to hold
// the test's output open.
inline pid_t SpawnWithStdout(const std::vector<std::string>& all, int* readFd, bool searchPath = false) {
    *readFd = -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], 1);
        ExecOrExit(all, searchPath);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *readFd = fds[0];
    return pid;
}

}  // namespace testsupport
