// Fatal signals: the fault record, chaining, and the signal-safe appender.
// Faults happen in death-test children; the callback there writes what it saw
// to stderr with write(2), and the parent matches it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Clock.h"
#include "platform/CrashSignals.h"
#include "platform/Module.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// ---- what the callback writes, without allocating

char g_line[1024];
// Bytes used in g_line so far; Describe resets it to 0, so each record starts a fresh line.
size_t g_len = 0;

// Copies characters until the string's NUL or until one byte of g_line is left, so at most 1023
// bytes are kept and the rest is dropped without error.
void Put(const char* s) {
    while (*s != '\0' && g_len + 1 < sizeof g_line) g_line[g_len++] = *s++;
}
void PutHex(uint64_t v) {
    // Sixteen hex digits cover any 64-bit value.
    char digits[17];
    int n = 0;
    // Digits come out lowest first and are emitted in reverse, so 16 gives '0','1' and prints
    // "10"; the do-while makes 0 print as "0" rather than nothing.
    do {
        digits[n++] = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0 && g_len + 1 < sizeof g_line) g_line[g_len++] = digits[--n];
}
// Appends "name=yes " or "name=no ", the form the death tests' expected text matches.
void PutCheck(const char* name, bool ok) {
    Put(name);
    Put(ok ? "=yes " : "=no ");
}
// Seconds since 1970 of a local time, to compare two of them.
int64_t SecondsOf(const LocalTime& t) {
    // Counts years from March so a leap day falls at the end of a year, with January and February
    // in the previous year; traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080,
    // days=4*146097+135080-719468=0.
    const int64_t y = t.year - (t.month <= 2);
    // Rounds the era down for negative years, since integer division truncates toward zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// Set in the child before the handlers go in; Describe accepts a record time 0 to 60 seconds after
// it.
LocalTime g_before;  // local time just before the fault
// Points into the static string InstallForTest fills, so the handler compares module names without
// allocating.
const char* g_exe = "";

// Builds one line in fixed buffers and sends it with a single write(2), which may be called from a
// signal handler; nothing here allocates.
void Describe(const FaultRecord& r) {
    g_len = 0;
    Put("code=");
    PutHex(r.exceptionCode);
    Put(" name=");
    Put(r.exceptionName);
    Put(" fault=");
    PutHex(r.faultAddress);
    Put(" section=");
    PutHex(r.faultLocation.section);
    Put(" ");
    // The near-null write's fault address lies in no module, so the access test expects "no" here
    // while the divide test expects "yes".
    PutCheck("faultInProgram", std::strcmp(r.faultLocation.module, g_exe) == 0);
    // The first frame must equal the instruction pointer held in the record's registers; with no
    // frames this is "no".
    const bool firstIsIp = r.frameCount > 0 && r.frames[0].address == r.registerValue("EIP");
    PutCheck("firstFrameIsIp", firstIsIp);
    PutCheck("firstFrameInProgram",
             r.frameCount > 0 && r.frames[0].location.section == 1 &&
                 std::strcmp(r.frames[0].location.module, g_exe) == 0);
    // Needs at least three frames; from index 2 on each frame value must exceed the previous one,
    // and frame 0 is never compared.
    bool framesUp = r.frameCount >= 3;
    for (int i = 2; i < r.frameCount; ++i) framesUp = framesUp && r.frames[i].frame > r.frames[i - 1].frame;
    PutCheck("framesRunUp", framesUp);
    // Asking for a register the record lacks must give 0.
    PutCheck("unknownRegisterIsZero", r.registerValue("no such register") == 0);
    PutCheck("memory", r.memory.totalPhysicalKb > 0 &&
                           r.memory.availablePhysicalKb <= r.memory.totalPhysicalKb &&
                           r.memory.loadPercent <= 100 &&
                           r.memory.availableVirtualKb <= r.memory.totalVirtualKb);
    PutCheck("processor", r.processor.count >= 1);
    // A fault in the same second as g_before gives 0.
    const int64_t late = SecondsOf(r.time) - SecondsOf(g_before);
    PutCheck("time", late >= 0 && late <= 60);
    Put("\n");
    (void)!write(2, g_line, g_len);
}

// Runs in the death-test child: the signal's earlier action is the default
// one, then ours goes on top.
void InstallForTest(int sig) {
    // Static so the path outlives this call and the handler never copies it.
    static std::string exe;
    exe = ExecutablePath();
    g_exe = exe.c_str();
    // With the earlier action reset to default, the chained action ends the process with the same
    // signal after the record, as KilledBySignal expects.
    signal(sig, SIG_DFL);
    g_before = GetLocalTime();
    // Exit code 3 instead of a signal makes the death test fail if installing did not succeed.
    if (!InstallFatalSignalHandlers(Describe)) _exit(3);
}

// Volatile reads keep the divisor and target unknown until run time, so the faults cannot be
// folded away; g_sink keeps results from being discarded.
volatile int g_zero = 0;
volatile int g_sink = 0;
// PutHex prints 16 as "10", the fault address the access test expects.
volatile uintptr_t g_nearNull = 16;  // read at run time, so the compiler cannot see the fault

// ASan instrumentation is off here so the write reaches the fault and the signal handler rather
// than the sanitizer's report.
__attribute__((noinline, no_sanitize_address)) void WriteNearNull() {
    *reinterpret_cast<volatile int*>(g_nearNull) = 1;
}

// UBSan checks are off so the division traps with SIGFPE instead of being reported.
__attribute__((noinline, no_sanitize("undefined"))) int DivideByZero(int a) { return a / g_zero; }

// noinline and the g_sink update after each call keep Fault and Outer as real frames under the
// faulting one, which framesRunUp needs.
__attribute__((noinline)) void Fault(bool divide) {
    if (divide) {
        g_sink = DivideByZero(7);
    } else {
        WriteNearNull();
    }
    g_sink = g_sink + 1;
}

__attribute__((noinline)) void Outer(bool divide) {
    Fault(divide);
    g_sink = g_sink + 1;
}

class CrashSignals : public ::testing::Test {
protected:
    // The threadsafe style runs each death-test child as a fresh run of the test binary rather
    // than a bare fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashSignals, AccessViolationRecordThenTheProcessDiesOfTheSignal) {
    EXPECT_EXIT(
        {
            InstallForTest(SIGSEGV);
            Outer(false);
        },
        ::testing::KilledBySignal(SIGSEGV),
        "code=C0000005 name=ACCESS_VIOLATION fault=10 section=0 faultInProgram=no "
        "firstFrameIsIp=yes firstFrameInProgram=yes framesRunUp=yes unknownRegisterIsZero=yes "
        "memory=yes processor=yes time=yes");
}

// The fault address varies, so any hex digits match; it must lie in section 1 of the program.
TEST_F(CrashSignals, DivisionRecordPointsAtTheInstructionInTheProgram) {
    EXPECT_EXIT(
        {
            InstallForTest(SIGFPE);
            Outer(true);
        },
        ::testing::KilledBySignal(SIGFPE),
        "code=C0000094 name=INT_DIVIDE_BY_ZERO fault=[0-9A-F]+ section=1 faultInProgram=yes "
        "firstFrameIsIp=yes firstFrameInProgram=yes framesRunUp=yes");
}

// The pattern checks only the start of the line, so SIGABRT gets its own code and name.
TEST_F(CrashSignals, AbortGetsOurCode) {
    EXPECT_EXIT(
        {
            InstallForTest(SIGABRT);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "code=C0000409 name=ABORT ");
}

// A handler set before ours; exit code 42 and its line show it ran.
void ExitFromEarlierHandler(int) {
    (void)!write(2, "earlier handler\n", 16);
    _exit(42);
}

// The record line must come before the earlier handler's line, so the chain writes the record
// first.
TEST_F(CrashSignals, EarlierHandlerRunsAfterTheRecord) {
    EXPECT_EXIT(
        {
            signal(SIGSEGV, ExitFromEarlierHandler);
            g_before = GetLocalTime();
            if (!InstallFatalSignalHandlers(Describe)) _exit(3);
            WriteNearNull();
        },
        ::testing::ExitedWithCode(42), "code=C0000005 name=ACCESS_VIOLATION .*\nearlier handler");
}

// A second install must fail while the first is active (else exit 4); after removal no record is
// written, so stderr holds only the earlier handler's line.
TEST_F(CrashSignals, RemovedHandlersGiveTheSignalBack) {
    EXPECT_EXIT(
        {
            signal(SIGSEGV, ExitFromEarlierHandler);
            if (!InstallFatalSignalHandlers(Describe)) _exit(3);
            if (InstallFatalSignalHandlers(Describe)) _exit(4);  // only once
            RemoveFatalSignalHandlers();
            WriteNearNull();
        },
        ::testing::ExitedWithCode(42), "^earlier handler\n$");
}

// The working-set minimum is expected to be 0 and the maximum nonzero; the architecture check runs
// only on x86-64.
TEST(CrashFacts, MemoryAndProcessorFiguresAreSane) {
    const MemoryFacts m = ReadMemoryFacts();
    EXPECT_GT(m.totalPhysicalKb, 0u);
    EXPECT_LE(m.availablePhysicalKb, m.totalPhysicalKb);
    EXPECT_LE(m.loadPercent, 100u);
    EXPECT_GT(m.totalVirtualKb, 0u);
    EXPECT_LE(m.availableVirtualKb, m.totalVirtualKb);
    EXPECT_EQ(m.workingSetMinKb, 0u);
    EXPECT_GT(m.workingSetMaxKb, 0u);

    const ProcessorFacts p = ReadProcessorFacts();
    EXPECT_TRUE(p.described);
    EXPECT_GE(p.count, 1u);
#if defined(__x86_64__)
    EXPECT_EQ(p.architecture, 9u);
    EXPECT_NE(p.vendor[0], '\0');
#endif
}

TEST(SignalSafeAppender, AppendsCreatesAndFailsCleanly) {
    testsupport::TempDir dir;
    const std::string path = dir.file("log.bin");
    {
        SignalSafeAppender file(path.c_str());
        ASSERT_TRUE(file.isOpen());
        // The length, not a NUL, ends the data, so the embedded NUL byte is written.
        EXPECT_TRUE(file.write("ab\0", 3));
    }
    {
        // Reopening appends rather than truncating, and a zero-length write succeeds.
        SignalSafeAppender file(path.c_str());
        EXPECT_TRUE(file.write("cd", 2));
        EXPECT_TRUE(file.write("", 0));
    }
    EXPECT_EQ(testsupport::readFile(path), std::string("ab\0cd", 5));
    // The created file must not be writable by others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_write,
              std::filesystem::perms::none);

    // A folder, a missing folder, no path: nothing opens, nothing is written.
    for (const char* bad : {dir.path().c_str(), "/nonexistent-qlix/x.bin", "", (const char*)nullptr}) {
        // A directory, a missing parent, an empty path and null all leave the appender closed, and
        // write then returns false.
        SignalSafeAppender file(bad);
        EXPECT_FALSE(file.isOpen()) << (bad ? bad : "(null)");
        EXPECT_FALSE(file.write("x", 1));
    }
    // Opening never creates the missing parent folder.
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-qlix"));
}

}  // namespace
