// mediasim: the media server simulator. See --help and README.md.
#include <aeslib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <thread>

#include "Config.h"
#include "FrameLog.h"
#include "Library.h"
#include "PatternEncoder.h"
#include "PcmClip.h"
#include "Session.h"
#include "StreamFile.h"
#include "VideoClip.h"

namespace {

// Set by the SIGINT and SIGTERM handler; the accept loop polls it and every session receives it so
// they stop too.
std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop.store(true); }

// done is shared with the session's thread and set when RunSession returns, so the accept loop can
// join that thread without blocking.
struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Every start-up failure exits with status 2 and a line prefixed "mediasim: ", which the
// command-line test relies on.
int Fail(const std::string& text) {
    std::fprintf(stderr, "mediasim: %s\n", text.c_str());
    return 2;
}

std::string PeerText(const sockaddr_in& a) {
    // If inet_ntop fails, the address stays "?".
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mediasim;
    // The handler may only store to a lock-free atomic, so the build stops on a platform where
    // this one is not.
    static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

    Config config;
    bool showHelp = false;
    std::string error;
    if (!ParseCommandLine(argc, argv, config, showHelp, error)) {
        return Fail(error);
    }
    if (showHelp) {
        std::fputs(HelpText(), stdout);
        return 0;
    }
    // The key is set before either mode below uses the cipher.
    if (!config.key.empty() && aes_Set(config.key.c_str()) != 0) {
        return Fail("the cipher refused the key");
    }
    // In write-stream mode the program writes the stream file, prints a summary and exits without
    // listening.
    if (!config.writeStream.empty()) {
        FrameLog log;
        if (!config.frameLog.empty() && !log.Open(config.frameLog, error)) {
            return Fail(error);
        }
        std::string summary;
        if (!WriteStreamFile(config, config.frameLog.empty() ? nullptr : &log, summary, error)) {
            return Fail(error);
        }
        std::printf("%s\n", summary.c_str());
        return 0;
    }
    if (!config.source.file.empty() && !std::ifstream(config.source.file, std::ios::binary)) {
        return Fail("cannot read source file " + config.source.file);
    }
    // The default stream's content is checked now, so that a bad file or a
    // missing encoder fails at start; rules' streams fail at their sessions.
    // Unset, the format still gives live registers the pattern when there is no source file.
    const bool liveDefault = config.stream.format.empty() && config.source.file.empty();
    // Checks run when a real format is set, or when the format is unset and no source file is
    // given, in which case live registers get the pattern.
    if ((!config.stream.format.empty() && config.stream.format != kNoStreamFormat) || liveDefault) {
        if (config.stream.h264.empty()) {
            if (!PatternEncoderAvailable(error)) {
                return Fail(error);
            }
        } else if (!GetVideoClip(config.stream, 0, error)) {
            return Fail(error);
        }
        if (!config.stream.audio.file.empty() && !std::ifstream(config.stream.audio.file, std::ios::binary)) {
            return Fail("cannot read audio file " + config.stream.audio.file);
        }
    }
    if (!config.stream.talkAudio.file.empty() && !GetPcmClip(config.stream.talkAudio, error)) {
        return Fail(error);
    }
    std::error_code ec;
    // Passing ec keeps is_directory from throwing; an error counts as not a folder.
    if (!config.talkDir.empty() && !std::filesystem::is_directory(config.talkDir, ec)) {
        return Fail("the talk folder " + config.talkDir + " is not a folder");
    }
    FrameLog frameLog;
    if (!config.frameLog.empty() && !frameLog.Open(config.frameLog, error)) {
        return Fail(error);
    }
    FrameLog* const frameLogUsed = config.frameLog.empty() ? nullptr : &frameLog;
    // The library is built even when disabled; only its pointer is withheld from sessions.
    const Library library(config.library, config.stream.startTime);
    const Library* const libraryUsed = config.library.enabled ? &library : nullptr;

    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    // sa_flags stays zero, so a signal makes poll return early; rc <= 0 below then lets the loop
    // re-check g_stop.
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a client that has gone then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(config.listenPort));
    if (inet_pton(AF_INET, config.listenHost.c_str(), &addr.sin_addr) != 1) {
        return Fail("not an IPv4 address: " + config.listenHost);
    }
    const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        return Fail(std::string("socket: ") + std::strerror(errno));
    }
    const int one = 1;
    // Lets a restarted simulator bind the port while old connections linger.
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 128) != 0) {
        const std::string why = std::strerror(errno);
        close(listenFd);
        return Fail("cannot listen on " + config.listenHost + ":" + std::to_string(config.listenPort) + ": " + why);
    }
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks the port, and this reads back the real one for the "listening"
    // line.
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string listening = config.listenHost + ":" + std::to_string(ntohs(addr.sin_port));

    Reporter reporter(config.verbose);
    reporter.Line("listening " + listening);
    reporter.Event(libraryUsed != nullptr ? "library " + library.Describe() : "library off");

    std::list<Worker> workers;
    int64_t accepted = 0;
    while (!g_stop.load()) {
        // Finished sessions are reaped first, so workers.size() counts only running sessions when
        // checked against maxSessions.
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        pollfd p{listenFd, POLLIN, 0};
        // The 100 ms time-out bounds how long a stop signal waits to be noticed.
        const int rc = poll(&p, 1, 100);
        if (rc <= 0) {
            continue;  // time-out, or a signal: the loop condition decides
        }
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) {
            // Interrupted, would-block and aborted accepts are routine; other errors are logged,
            // and the 50 ms pause keeps a persistent error from spinning the loop.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                reporter.Error(std::string("accept failed: ") + std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        // Refused connections still take an index, so with one session allowed the next connection
        // is "session 2".
        const int64_t index = ++accepted;
        if (int64_t(workers.size()) >= config.maxSessions) {
            reporter.Error("session " + std::to_string(index) + " refused: " + std::to_string(config.maxSessions) +
                           " sessions are open");
            close(fd);
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        const std::string peerText = PeerText(peer);
        try {
            // config and reporter are captured by reference; that holds because main joins every
            // thread before they go out of scope.
            std::thread t([fd, index, peerText, &config, libraryUsed, &reporter, frameLogUsed, done] {
                RunSession(fd, index, peerText, config, libraryUsed, reporter, frameLogUsed, g_stop);
                done->store(true);
            });
            workers.push_back({std::move(t), done});
        } catch (const std::system_error& e) {
            reporter.Error("session " + std::to_string(index) + " refused: no thread: " + e.what());
            close(fd);
        }
    }
    close(listenFd);
    // Each session sees g_stop and ends, and main waits for all of them before writing stats.
    for (Worker& w : workers) {
        w.thread.join();
    }

    if (!config.statsFile.empty()) {
        Json::Value stats(Json::objectValue);
        stats["listen"] = listening;
        stats["sessions_accepted"] = Json::Int64(accepted);
        // Written only after every session has ended, so each summary is final.
        stats["sessions"] = reporter.Summaries();
        Json::StreamWriterBuilder builder;
        std::ofstream out(config.statsFile, std::ios::binary | std::ios::trunc);
        out << Json::writeString(builder, stats) << "\n";
        // The stream state is checked after the write, so a failed open or write is both reported.
        if (!out) {
            reporter.Error("cannot write stats file " + config.statsFile);
        }
    }
    reporter.Line("stopped");
    return 0;
}
