// Crash reports: a helper program copied under a host's name dies of a chosen
// fault; the report beside it is read back line by line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/TextCodec.h"
#include "testsupport/TempDir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// An address is 8 or 16 upper-case hex digits in one capture group, so each use of kHex adds
// exactly one group to a pattern's numbering.
const std::string kHex = "([0-9A-F]{8}|[0-9A-F]{16})";

std::string ReadBytes(const fs::path& path) { return testsupport::readFile(path.string()); }

// Runs the program and returns its wait status (or -1 when it did not end).
int RunProgram(const fs::path& program, const std::vector<std::string>& args) {
    // The child gets the test's environment without any ASAN_OPTIONS entry, so the caller's own
    // sanitizer settings cannot override the one added below.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) {
            env.emplace_back(*e);
        }
    }
    // Under the sanitizers, leave the fatal signals to the crash handler.
    env.emplace_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
        "handle_abort=0:detect_leaks=0");
    // These pointers go into the strings of env and argvStore, which are fully built here and not
    // touched again before execve; the trailing null ends each list as execve requires.
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argvStore{program.string()};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // Between fork and execve the child only calls setrlimit, open, dup2, execve and _exit before
    // the helper replaces it.
    const pid_t pid = fork();
    if (pid == 0) {
        // A core size limit of zero means the crashing helper writes no core file.
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // The helper's stdout and stderr go to /dev/null; if /dev/null cannot be opened, the child
        // keeps the test's streams.
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; the exit status 127 is a normal exit, so Crash's
        // WIFSIGNALED check fails on it.
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    // Polls every 5 ms for up to 60 seconds. A helper that hangs is killed and reaped, so it
    // leaves no zombie, and the run answers -1.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// Splits on '\n' alone, so a '\r' stays at the end of its line; "a\nb\n" gives {"a", "b", ""}, and
// empty text gives one empty line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            return lines;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

// The reports of a file, each as its lines.
std::vector<std::vector<std::string>> ReadReports(const fs::path& path) {
    const std::string bytes = ReadBytes(path);
    // The report file is UTF-16LE; it is turned into UTF-8 so that the regexes and string
    // comparisons work on narrow text.
    const std::string text = platform::WideToUtf8(platform::Utf16LEToWide(bytes));
    std::vector<std::vector<std::string>> reports;
    for (const std::string& line : SplitLines(text)) {
        if (line == "//=====================================================") {
            reports.emplace_back();
        }
        if (!reports.empty()) {
            reports.back().push_back(line);
        }
    }
    return reports;
}

bool Matches(const std::string& line, const std::string& pattern) {
    // regex_match must cover the whole line, so a pattern that matches only a prefix fails.
    return std::regex_match(line, std::regex(pattern));
}

// One call-stack line: the first two hex columns, the four-digit section and the module text after
// the logical address.
struct Frame {
    uint64_t address;
    uint64_t frame;
    std::string section;
    std::string module;
};

// Checks the layout of one report; returns its stack frames.
std::vector<Frame> CheckLayout(const std::vector<std::string>& r, const std::string& codeLine,
                               time_t before, time_t after) {
    std::vector<Frame> frames;
    EXPECT_GE(r.size(), 27u);
    if (r.size() < 27) {
        return frames;
    }
    EXPECT_EQ(r[0], "//=====================================================");
    EXPECT_TRUE(Matches(r[1], "ocx compile time\xEF\xBC\x9A[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
                              "[0-9]{2}:[0-9]{2}:[0-9]{2}"))
        << r[1];
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        r[2], m,
        std::regex(R"(Error Date time: (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}))")))
        << r[2];
    // m holds seven entries only when the date line matched. With tm_isdst at -1, mktime reads the
    // fields as local time and settles daylight saving itself. One second of slack on each side
    // covers time() cutting to whole seconds.
    if (m.size() == 7) {
        struct tm t = {};
        t.tm_year = std::stoi(m[1]) - 1900;
        t.tm_mon = std::stoi(m[2]) - 1;
        t.tm_mday = std::stoi(m[3]);
        t.tm_hour = std::stoi(m[4]);
        t.tm_min = std::stoi(m[5]);
        t.tm_sec = std::stoi(m[6]);
        t.tm_isdst = -1;
        const time_t when = mktime(&t);
        EXPECT_GE(when, before - 1) << r[2];
        EXPECT_LE(when, after + 1) << r[2];
    }
    EXPECT_EQ(r[3], codeLine);
    // Address, two-digit section, colon, offset, a space, then the module, which may be empty.
    EXPECT_TRUE(Matches(r[4], "Fault address:  " + kHex + " [0-9A-F]{2}:" + kHex + " .*")) << r[4];
    EXPECT_EQ(r[5], "");
    EXPECT_EQ(r[6], "system details:");
    EXPECT_TRUE(Matches(r[7], "Vendor: .*Type: .*, Number Of Processors: [0-9]+, "
                              "Architecture: .*, Level: .*, Stepping: .*"))
        << r[7];
    // The line must end in " .\r": the report writes a carriage return there, and SplitLines keeps
    // it.
    EXPECT_TRUE(Matches(r[8], "Memory Used [0-9]+%, Total Physical Memory [0-9]+KB, Physical "
                              "Memory Available [0-9]+KB, Total Virtual Memory [0-9]+KB, "
                              "Available Virtual Memory [0-9]+KB, Working Set Min: [0-9]+KB "
                              "Max: [0-9]+KB \\.\r"))
        << r[8];
    EXPECT_EQ(r[9], "");
    EXPECT_EQ(r[10], "");
    EXPECT_EQ(r[11], "Registers:");
    const char* names[] = {"EAX", "EBX", "ECX", "EDX", "ESI", "EDI"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(Matches(r[size_t(12 + i)], std::string(names[i]) + ":" + kHex))
            << r[size_t(12 + i)];
    }
    EXPECT_TRUE(Matches(r[18], "CS:EIP:[0-9A-F]{4}:" + kHex)) << r[18];
    EXPECT_TRUE(Matches(r[19], "SS:ESP:[0-9A-F]{4}:" + kHex + "  EBP:" + kHex)) << r[19];
    EXPECT_TRUE(Matches(r[20], "DS:[0-9A-F]{4}  ES:[0-9A-F]{4}  FS:[0-9A-F]{4}  GS:[0-9A-F]{4}"))
        << r[20];
    EXPECT_TRUE(Matches(r[21], "Flags:" + kHex)) << r[21];
    EXPECT_EQ(r[22], "");
    EXPECT_EQ(r[23], "Call stack:");
    EXPECT_EQ(r[24], "Address   Frame     Logical addr  Module");
    // Groups: 1 address, 2 frame, 3 section, 4 logical offset (unused), 5 module.
    const std::regex frameLine(kHex + "  " + kHex + "  ([0-9A-F]{4}):" + kHex + " (.*)");
    size_t i = 25;
    // Frame lines are taken from 25 up to the first line that does not match; i is left on that
    // line, which must be the report's closing empty line.
    for (; i < r.size() && std::regex_match(r[i], m, frameLine); ++i) {
        frames.push_back({std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16), m[3],
                          m[5]});
    }
    EXPECT_GE(frames.size(), 1u);
    EXPECT_LT(i, r.size());
    if (i < r.size()) {
        EXPECT_EQ(r[i], "") << "a report ends with an empty line";
    }
    // The first frame is the faulting instruction.
    if (!frames.empty() && r[18].size() > 12) {
        // "CS:EIP:" plus four digits and a colon is 12 characters, so substr(12) is the
        // instruction pointer, which must equal the first frame's address.
        EXPECT_EQ(std::stoull(r[18].substr(12), nullptr, 16), frames[0].address) << r[18];
    }
    return frames;
}

class CrashTest : public ::testing::Test {
protected:
    // The helper is copied under the host name the test wants, because the report is named after
    // the file that runs. Owner permissions are added so the copy can be executed.
    fs::path Install(const char* source, const std::string& name) {
        const fs::path target = dir_ / name;
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
        return target;
    }

    // Runs and checks that the process died of the signal.
    void Crash(const fs::path& program, const std::vector<std::string>& args, int sig) {
        // before_ and after_ bracket the run; CheckLayout checks that the report's date falls
        // between them.
        before_ = time(nullptr);
        const int status = RunProgram(program, args);
        after_ = time(nullptr);
        // A failed ASSERT here only leaves Crash; callers wrap it in ASSERT_NO_FATAL_FAILURE so
        // the test stops too.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
    }

    // tempDir_ is declared before dir_, so it is built first and its path is ready when dir_ is
    // initialised.
    testsupport::TempDir tempDir_{"qlix_crash"};
    const fs::path dir_{tempDir_.path()};
    time_t before_ = 0;
    time_t after_ = 0;
};

TEST_F(CrashTest, AccessViolationWritesAFullReport) {
    const fs::path exe = Install(CRASHER_PATH, "player.exe");
    // The size is kept to show afterwards that crashing never writes into the program file.
    const auto exeSize = fs::file_size(exe);
    ASSERT_NO_FATAL_FAILURE(Crash(exe, {"segv"}, SIGSEGV));

    const fs::path report = dir_ / "player.ERPTM";
    ASSERT_TRUE(fs::exists(report));
    EXPECT_EQ(fs::file_size(exe), exeSize);
    const std::string bytes = ReadBytes(report);
    ASSERT_GE(bytes.size(), 4u);
    // The first UTF-16LE code unit is already the '/' of the separator, so no byte-order mark
    // comes first.
    EXPECT_EQ(bytes.substr(0, 4), std::string("/\0/\0", 4)) << "UTF-16LE without a byte-order mark";

    const auto reports = ReadReports(report);
    ASSERT_EQ(reports.size(), 1u);
    const auto& r = reports[0];
    const auto frames =
        CheckLayout(r, "Exception code: C0000005 ACCESS_VIOLATION", before_, after_);
    // The faulting data address lies in no module.
    EXPECT_EQ(r[4], "Fault address:  00000010 00:00000000 ");

    // Frame pointers lead from the fault through its callers in the program.
    ASSERT_GE(frames.size(), 3u);
    // The first three frames are the fault in WriteNearNull and the return points in the noinline
    // Fault and Outer, all in section 0001 of the copied program.
    const std::string exeName = "/player.exe";
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].section, "0001") << i;
        EXPECT_GE(frames[i].module.size(), exeName.size());
        EXPECT_EQ(frames[i].module.substr(frames[i].module.size() - exeName.size()), exeName) << i;
    }
    // From the second pair on, each frame value must be higher than the one before it, walking
    // from the fault toward main.
    for (size_t i = 2; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].frame, frames[i - 1].frame) << "frames run up the stack";
    }
}

TEST_F(CrashTest, EveryCrashAppendsItsReport) {
    const fs::path exe = Install(CRASHER_PATH, "player.exe");
    const fs::path report = dir_ / "player.ERPTM";
    ASSERT_NO_FATAL_FAILURE(Crash(exe, {"segv"}, SIGSEGV));
    const std::string first = ReadBytes(report);
    ASSERT_FALSE(first.empty());

    ASSERT_NO_FATAL_FAILURE(Crash(exe, {"fpe"}, SIGFPE));
    const std::string both = ReadBytes(report);
    // The second crash appends: the whole first report is still a prefix of the file.
    EXPECT_EQ(both.substr(0, first.size()), first);
    const auto reports = ReadReports(report);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0][3], "Exception code: C0000005 ACCESS_VIOLATION");
    CheckLayout(reports[1], "Exception code: C0000094 INT_DIVIDE_BY_ZERO", before_, after_);
    // For a division the fault address is the instruction, inside the program.
    EXPECT_TRUE(Matches(reports[1][4], "Fault address:  " + kHex + " 01:" + kHex + " /.*/player\\.exe"))
        << reports[1][4];
}

struct NameCase {
    const char* executable;
    const char* report;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.executable << " -> " << c.report; }

class CrashReportName : public CrashTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CrashReportName, ReportLiesBesideTheExecutable) {
    const NameCase c = GetParam();
    const fs::path exe = Install(CRASHER_PATH, c.executable);
    const auto exeSize = fs::file_size(exe);
    ASSERT_NO_FATAL_FAILURE(Crash(exe, {"segv"}, SIGSEGV));
    EXPECT_EQ(fs::file_size(exe), exeSize) << "the program itself is never written";
    ASSERT_TRUE(fs::exists(dir_ / c.report)) << c.report;
    EXPECT_EQ(ReadReports(dir_ / c.report).size(), 1u);
    // Only the program and its report may be in the directory; any other file the handler created
    // would make the count more than two.
    size_t files = 0;
    for (auto& entry : fs::directory_iterator(dir_)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

INSTANTIATE_TEST_SUITE_P(Names, CrashReportName,
                         ::testing::Values(NameCase{"player.exe", "player.ERPTM"},
                                           NameCase{"player", "player.ERPTM"},
                                           NameCase{"viewer.bin", "viewer.ERPTM"},
                                           NameCase{"my.player.exe", "my.player.ERPTM"},
                                           NameCase{"player.ab", "player.ab.ERPTM"},
                                           NameCase{"player.x", "player.x.ERPTM"},
                                           NameCase{"player.ERPTM", "player.ERPTM.ERPTM"}));

struct KindCase {
    const char* mode;
    int signal;
    const char* codeLine;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.mode; }

class CrashKind : public CrashTest, public ::testing::WithParamInterface<KindCase> {};

// After writing its report, each fault must still end the process with that fault's own signal;
// stack overflow and a fault on a second thread both die of SIGSEGV.
TEST_P(CrashKind, ProcessDiesOfItsSignalAfterTheReport) {
    const KindCase c = GetParam();
    const fs::path exe = Install(CRASHER_PATH, "player.exe");
    ASSERT_NO_FATAL_FAILURE(Crash(exe, {c.mode}, c.signal));
    const auto reports = ReadReports(dir_ / "player.ERPTM");
    ASSERT_EQ(reports.size(), 1u);
    CheckLayout(reports[0], c.codeLine, before_, after_);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashKind,
    ::testing::Values(
        KindCase{"segv", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION"},
        KindCase{"fpe", SIGFPE, "Exception code: C0000094 INT_DIVIDE_BY_ZERO"},
        KindCase{"abort", SIGABRT, "Exception code: C0000409 ABORT"},
        KindCase{"ill", SIGILL, "Exception code: C000001D ILLEGAL_INSTRUCTION"},
        KindCase{"thread-segv", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION"},
        KindCase{"overflow", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION"}),
    [](const ::testing::TestParamInfo<KindCase>& info) {
        // Test names may not contain '-', so thread-segv becomes thread_segv.
        std::string name = info.param.mode;
        for (char& ch : name) {
            if (ch == '-') ch = '_';
        }
        return name;
    });

struct ChainCase {
    const char* mode;
    const char* handlerKind;
    int signal;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.mode << " " << c.handlerKind; }

class CrashChain : public CrashTest, public ::testing::WithParamInterface<ChainCase> {};

// crasher_late installs its own handler before loading the crash library. The marker shows that
// this earlier handler still ran, and the single report shows that the library wrote first. The
// process dies of the signal because WriteMarker restores the default action and raises the signal
// again.
TEST_P(CrashChain, EarlierHandlerStillRuns) {
    const ChainCase c = GetParam();
    const fs::path exe = Install(CRASHER_LATE_PATH, "player.exe");
    const fs::path marker = dir_ / "marker.txt";
    ASSERT_NO_FATAL_FAILURE(Crash(exe, {c.mode, marker.string(), c.handlerKind}, c.signal));
    EXPECT_EQ(ReadBytes(marker), "chained\n");
    EXPECT_EQ(ReadReports(dir_ / "player.ERPTM").size(), 1u);
}

// Both handler styles are covered: plain sa_handler and SA_SIGINFO.
INSTANTIATE_TEST_SUITE_P(Handlers, CrashChain,
                         ::testing::Values(ChainCase{"segv", "plain", SIGSEGV},
                                           ChainCase{"segv", "info", SIGSEGV},
                                           ChainCase{"fpe", "info", SIGFPE},
                                           ChainCase{"abort", "plain", SIGABRT}));

TEST_F(CrashTest, UnwritableReportIsLostButTheProcessStillDies) {
    const fs::path exe = Install(CRASHER_PATH, "player.exe");
    // A directory where the report file would go cannot be opened for writing,
    // even by root.
    fs::create_directory(dir_ / "player.ERPTM");
    ASSERT_NO_FATAL_FAILURE(Crash(exe, {"segv"}, SIGSEGV));
    // The report directory is left as it was and stays empty, yet the process still dies of
    // SIGSEGV.
    EXPECT_TRUE(fs::is_directory(dir_ / "player.ERPTM"));
    EXPECT_TRUE(fs::is_empty(dir_ / "player.ERPTM"));

    // The same blocked report file under the chaining helper still passes the signal on to the
    // earlier handler.
    const fs::path late = Install(CRASHER_LATE_PATH, "late.exe");
    fs::create_directory(dir_ / "late.ERPTM");
    const fs::path marker = dir_ / "marker.txt";
    ASSERT_NO_FATAL_FAILURE(Crash(late, {"segv", marker.string(), "plain"}, SIGSEGV));
    EXPECT_EQ(ReadBytes(marker), "chained\n") << "chaining does not depend on the report";
}

}  // namespace
