// The tests' FTP server (tests/support/ftpserver.py, on pyftpdlib) as a child
// process on a free loopback port. A test that links qlix_testsupport_ftp
// gets the script's path (FTPSERVER_SCRIPT) and a python3 that has pyftpdlib
// (FTPSERVER_PYTHON); others pass both to the constructor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/Spawn.h"
#include "testsupport/Wait.h"

namespace testsupport {

#ifdef FTPSERVER_SCRIPT
inline constexpr const char* kFtpServerScript = FTPSERVER_SCRIPT;
#else
inline constexpr const char* kFtpServerScript = "";
#endif
#ifdef FTPSERVER_PYTHON
inline constexpr const char* kFtpServerPython = FTPSERVER_PYTHON;
#else
inline constexpr const char* kFtpServerPython = "python3";
#endif

class FtpServer {
public:
    // Serves root read-only on 127.0.0.1; args are further switches of the
    // script: {"--user", "u", "--password", "p"}, {"--refuse-login"},
    // {"--stall-after", "1000"}, {"--close-after", "1000"}.
    explicit FtpServer(const std::string& root, const std::vector<std::string>& args = {},
                       const std::string& script = kFtpServerScript, const std::string& python = kFtpServerPython) {
        std::vector<std::string> all{python, script, "--root", root, "--host", "127.0.0.1", "--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = SpawnWithStdout(all, &readFd_, true);
    }
    ~FtpServer() {
        Stop();
        if (readFd_ >= 0) {
            close(readFd_);
        }
    }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // The port of the first stdout line "listening 127.0.0.1:PORT", waiting
    // up to the bound; 0 when it did not come (the server failed to start).
    int Port(std::chrono::milliseconds bound = kWaitBound) {
        if (port_ > 0 || readFd_ < 0) {
            return port_;
        }
        const auto deadline = Clock::now() + bound;
        while (first_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return 0;
            }
            pollfd p{readFd_, POLLIN, 0};
            const int rc = poll(&p, 1, int(left.count()));
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (rc <= 0) {
                return 0;
            }
            char buf[256];
            const ssize_t n = read(readFd_, buf, sizeof buf);
            if (n <= 0) {
                return 0;  // it ended before saying where it listens
            }
            first_.append(buf, size_t(n));
        }
        const std::string prefix = "listening 127.0.0.1:";
        if (first_.compare(0, prefix.size(), prefix) == 0) {
            port_ = std::atoi(first_.c_str() + prefix.size());
        }
        return port_;
    }

    // "ftp://127.0.0.1:PORT/" and the path, percent-encoded byte by byte
    // (UTF-8 names included), '/' kept.
    std::string Url(const std::string& path = "") {
        static const char kHex[] = "0123456789ABCDEF";
        std::string url = "ftp://127.0.0.1:" + std::to_string(Port()) + "/";
        for (const char c : path) {
            const unsigned char b = static_cast<unsigned char>(c);
            const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                               b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
            if (plain) {
                url += c;
            } else {
                url += '%';
                url += kHex[b >> 4];
                url += kHex[b & 15];
            }
        }
        return url;
    }

    // SIGTERM, and SIGKILL when it has not ended within the bound. The exit
    // status (0 for a clean stop), 128 + signal when killed, -1 when it was
    // not running.
    int Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        if (pid_ <= 0 || reaped_) {
            return -1;
        }
        kill(pid_, SIGTERM);
        int status = 0;
        if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int readFd_ = -1;
    int port_ = 0;
    std::string first_;
};

}  // namespace testsupport
