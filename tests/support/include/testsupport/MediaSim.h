// The media server simulator (build/bin/mediasim) as a child process, for the
// tests that talk to it. The including test defines MEDIASIM_PATH.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Spawn.h"
#include "testsupport/Wait.h"

namespace mediasimtest {

using std::chrono::milliseconds;

// The simulator as a child process; its stdout lines are collected.
class Sim {
public:
    explicit Sim(const std::vector<std::string>& args) {
        std::vector<std::string> all{MEDIASIM_PATH, "--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = testsupport::SpawnWithStdout(all, &readFd_);
        if (pid_ > 0) {
            reader_ = std::thread([this] { ReadLines(); });
        }
    }
    ~Sim() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (readFd_ >= 0) {
            close(readFd_);
        }
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // The port of the first line "listening 127.0.0.1:PORT"; 0 when none came.
    int Port() {
        const std::optional<std::string> line = WaitFor("listening 127.0.0.1:");
        if (!line) {
            return 0;
        }
        return std::atoi(line->c_str() + line->rfind(':') + 1);
    }

    // The first line that contains all the parts, waiting up to the bound.
    std::optional<std::string> WaitLine(std::vector<std::string> parts,
                                        milliseconds bound = testsupport::kWaitBound) {
        std::optional<std::string> found;
        testsupport::WaitUntil(
            [&] {
                const std::vector<std::string> matching = Matching(parts);
                if (!matching.empty()) {
                    found = matching.front();
                }
                return found.has_value();
            },
            bound);
        return found;
    }
    std::optional<std::string> WaitFor(const std::string& part) { return WaitLine(std::vector<std::string>{part}); }

    // Every line up to now that contains all the parts, in order.
    std::vector<std::string> Matching(const std::vector<std::string>& parts) {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string& l : lines_) {
            bool all = true;
            for (const std::string& p : parts) {
                all = all && l.find(p) != std::string::npos;
            }
            if (all) {
                out.push_back(l);
            }
        }
        return out;
    }

    // SIGTERM and the exit status; -1 when it did not end within the bound.
    int Stop(int sig = SIGTERM) {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, sig);
        int status = 0;
        const bool ended = testsupport::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            return -1;
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    void ReadLines() {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(readFd_, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            partial.append(buf, size_t(n));
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> guard(lock_);
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
        }
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int readFd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace mediasimtest
