// The tests' FTP server, checked from the outside with the curl command-line
// tool: downloads in passive and active mode, logins, names in UTF-8, and
// the fault modes a download client has to survive.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/FtpServer.h"
#include "testsupport/Spawn.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using testsupport::Clock;
using testsupport::FtpServer;
using testsupport::TempDir;
using std::chrono::milliseconds;

// curl's exit codes that these tests expect.
constexpr int kCurlOk = 0;
constexpr int kCurlUploadFailed = 25;
constexpr int kCurlPartialFile = 18;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlLoginDenied = 67;
constexpr int kCurlRemoteFileNotFound = 78;

constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "s3cret";
constexpr size_t kFileSize = 300000;
const std::string kName = "record.avi";
const std::string kUtf8Name = "Fahrt-\xC3\xBC\xC3\x9F-\xE5\x8C\x97\xE4\xBA\xAC 1.avi";  // "Fahrt-üß-北京 1.avi"

// Bytes that differ at every offset, so that a shifted or repeated piece shows.
std::string FileBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x & 0xFF);
    }
    return bytes;
}

struct CurlRun {
    int exit = -1;    // curl's exit status; -1 when it did not end within the bound
    int64_t ms = 0;   // how long it ran
    std::string log;  // what curl wrote to stderr
};

// Runs curl with the arguments, its output file given by the caller. Every
// run carries --max-time; the wait for it is bounded beyond that.
CurlRun RunCurl(const TempDir& dir, std::vector<std::string> args, int maxSeconds = 20) {
    const std::string logFile = dir.file("curl.log");
    std::vector<std::string> all{CURL_PATH, "--silent", "--show-error", "--max-time", std::to_string(maxSeconds)};
    all.insert(all.end(), args.begin(), args.end());
    CurlRun run;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        testsupport::ExecOrExit(all);
    }
    if (pid < 0) {
        return run;
    }
    int status = 0;
    const bool ended = testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                              milliseconds((maxSeconds + 10) * 1000));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        run.exit = WEXITSTATUS(status);
    }
    run.ms = testsupport::MsSince(start);
    run.log = testsupport::readFile(logFile);
    return run;
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

class FtpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = FileBytes(kFileSize);
        ASSERT_TRUE(testsupport::writeFile(root_.file(kName), content_));
        ASSERT_TRUE(testsupport::writeFile(root_.file(kUtf8Name), content_.substr(0, 12345)));
    }

    // Where each download lands; a fresh name for each, never there before.
    std::string Out() { return out_.file("download-" + std::to_string(++downloads_)); }

    TempDir root_{"ftpserver-root"};
    TempDir out_{"ftpserver-out"};
    std::string content_;
    int downloads_ = 0;
};

// Whole files arrive byte for byte: passive and active mode, anonymous and
// with the user's login, a plain and a UTF-8 name.
TEST_F(FtpServerTest, DownloadsArriveWholeInEachModeAndLogin) {
    struct Case {
        const char* name;
        std::vector<std::string> curl;
        std::string file;
        std::string expected;
    };
    const std::string small = content_.substr(0, 12345);
    const std::vector<std::string> active{"--ftp-port", "127.0.0.1"};
    const std::vector<std::string> login{"--user", std::string(kUser) + ":" + kPassword};
    std::vector<std::string> activeLogin = active;
    activeLogin.insert(activeLogin.end(), login.begin(), login.end());
    const std::vector<Case> cases = {
        {"passive anonymous", {}, kName, content_},
        {"active anonymous", active, kName, content_},
        {"passive user", login, kName, content_},
        {"active user", activeLogin, kName, content_},
        {"passive UTF-8 name", {}, kUtf8Name, small},
        {"active UTF-8 name", active, kUtf8Name, small},
    };
    FtpServer server(root_.path(), {"--user", kUser, "--password", kPassword});
    ASSERT_GT(server.Port(), 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string out = Out();
        std::vector<std::string> args = k.curl;
        args.insert(args.end(), {"--output", out, server.Url(k.file)});
        const CurlRun run = RunCurl(out_, args);
        EXPECT_EQ(run.exit, kCurlOk) << run.log;
        const std::string got = testsupport::readFile(out);
        EXPECT_EQ(got.size(), k.expected.size());
        EXPECT_TRUE(got == k.expected);
    }
    EXPECT_EQ(server.Stop(), 0);  // SIGTERM ends it cleanly
}

// What must fail does, with curl's error for it and no file.
TEST_F(FtpServerTest, RefusedLoginsMissingFilesAndUploadsFail) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> curl;
        std::string file;
        int exit;
    };
    const std::string login = std::string(kUser) + ":" + kPassword;
    const std::vector<std::string> withUser{"--user", kUser, "--password", kPassword};
    std::vector<std::string> refusing = withUser;
    refusing.push_back("--refuse-login");
    const std::vector<Case> cases = {
        {"missing file", {}, {}, "missing.avi", kCurlRemoteFileNotFound},
        {"missing file, active", {}, {"--ftp-port", "127.0.0.1"}, "missing.avi", kCurlRemoteFileNotFound},
        {"wrong password", withUser, {"--user", std::string(kUser) + ":wrong"}, kName, kCurlLoginDenied},
        {"unknown user", withUser, {"--user", "nobody:" + std::string(kPassword)}, kName, kCurlLoginDenied},
        {"refused anonymous", refusing, {}, kName, kCurlLoginDenied},
        {"refused user", refusing, {"--user", login}, kName, kCurlLoginDenied},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FtpServer server(root_.path(), k.server);
        ASSERT_GT(server.Port(), 0);
        const std::string out = Out();
        std::vector<std::string> args = k.curl;
        args.insert(args.end(), {"--output", out, server.Url(k.file)});
        const CurlRun run = RunCurl(out_, args);
        EXPECT_EQ(run.exit, k.exit) << run.log;
        EXPECT_FALSE(Exists(out));
    }
    // Read-only: an upload is refused and nothing lands in the root.
    FtpServer server(root_.path(), withUser);
    ASSERT_GT(server.Port(), 0);
    const std::string local = out_.write("upload.bin", "upload");
    for (const std::string& user : {std::string("anonymous:"), login}) {
        SCOPED_TRACE(user);
        const CurlRun run = RunCurl(out_, {"--user", user, "--upload-file", local, server.Url("upload.bin")});
        EXPECT_EQ(run.exit, kCurlUploadFailed) << run.log;
        EXPECT_FALSE(Exists(root_.file("upload.bin")));
    }
}

// --close-after: that many bytes, then the data connection ends short and
// the transfer is answered as failed (also when curl does not know the
// size); --stall-after: that many bytes, then nothing, the connection held
// open until curl's own bound gives up.
TEST_F(FtpServerTest, FaultModesCutDownloadsShort) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> curl;
        int maxSeconds;
        size_t bytes;
        int exit;
        int64_t minMs;  // a stall lasts until curl's bound
    };
    const std::vector<std::string> active{"--ftp-port", "127.0.0.1"};
    const std::vector<Case> cases = {
        {"close, passive", {"--close-after", "100000"}, {}, 20, 100000, kCurlPartialFile, 0},
        {"close, active", {"--close-after", "65537"}, active, 20, 65537, kCurlPartialFile, 0},
        // Without the size from SIZE only the 426 tells curl the file is short.
        {"close, size unknown", {"--close-after", "4000"}, {"--ignore-content-length"}, 20, 4000, kCurlPartialFile,
         0},
        {"close at once", {"--close-after", "0"}, {}, 20, 0, kCurlPartialFile, 0},
        {"stall, passive, speed bound", {"--stall-after", "70000"}, {"--speed-limit", "1", "--speed-time", "1"}, 30,
         70000, kCurlTimedOut, 1000},
        {"stall, active, time bound", {"--stall-after", "1234"}, active, 3, 1234, kCurlTimedOut, 2900},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FtpServer server(root_.path(), k.server);
        ASSERT_GT(server.Port(), 0);
        const std::string out = Out();
        std::vector<std::string> args = k.curl;
        args.insert(args.end(), {"--output", out, server.Url(kName)});
        const CurlRun run = RunCurl(out_, args, k.maxSeconds);
        EXPECT_EQ(run.exit, k.exit) << run.log;
        EXPECT_GE(run.ms, k.minMs);
        const std::string got = testsupport::readFile(out);
        EXPECT_EQ(got.size(), k.bytes);
        EXPECT_TRUE(got == content_.substr(0, k.bytes));
        // The fault is per download: a file shorter than the bound goes through.
        const std::string whole = Out();
        std::vector<std::string> again = k.curl;
        again.insert(again.end(), {"--output", whole, server.Url(kUtf8Name)});
        if (k.bytes > 12345) {
            const CurlRun next = RunCurl(out_, again, k.maxSeconds);
            EXPECT_EQ(next.exit, kCurlOk) << next.log;
            EXPECT_TRUE(testsupport::readFile(whole) == content_.substr(0, 12345));
        }
        EXPECT_EQ(server.Stop(), 0);
    }
}

// The fixture: a port on loopback, a clean stop, and no hang when the
// server cannot start.
TEST(FtpServerFixture, StartsStopsAndReportsAFailedStart) {
    TempDir root("ftpserver-root");
    {
        FtpServer server(root.path());
        const int port = server.Port();
        EXPECT_GT(port, 0);
        EXPECT_LT(port, 65536);
        EXPECT_EQ(server.Port(), port);  // read once, then kept
        EXPECT_EQ(server.Url("a b/\xC3\xA4.avi"), "ftp://127.0.0.1:" + std::to_string(port) + "/a%20b/%C3%A4.avi");
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_EQ(server.Stop(), -1);  // already stopped
    }
    struct Bad {
        const char* name;
        std::string root;
        std::vector<std::string> args;
        std::string script;
    };
    const std::vector<Bad> bads = {
        {"root missing", root.file("missing"), {}, testsupport::kFtpServerScript},
        {"unknown switch", root.path(), {"--no-such-switch"}, testsupport::kFtpServerScript},
        {"both faults", root.path(), {"--stall-after", "1", "--close-after", "1"}, testsupport::kFtpServerScript},
        {"script missing", root.path(), {}, root.file("missing.py")},
    };
    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.name);
        FtpServer server(bad.root, bad.args, bad.script);
        const auto start = Clock::now();
        EXPECT_EQ(server.Port(), 0);
        EXPECT_LT(testsupport::MsSince(start), testsupport::kWaitBound.count());
        EXPECT_EQ(server.Stop(), 2);  // argparse's and python's exit status for these
    }
}

}  // namespace
