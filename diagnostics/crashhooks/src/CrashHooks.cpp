// Crash report handler. Installs signal handlers for the fatal faults when the
// library is loaded, appends a report to "<executable>.ERPTM" when one hits,
// then lets the fault go on to whatever handled it before (by default: the
// process dies of the signal).
//
// The handler runs in a signal context: it allocates nothing, formats into
// static buffers with its own small formatter and writes with write(2). What is
// costly or unsafe to learn there (paths, processor details, the time zone) is
// learned once at load.
#include "crashhooks.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/Module.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr int kMaxFrames = 64;
constexpr size_t kPathMax = 4096;
constexpr size_t kAltStackSize = 64 * 1024;

// Our code for an abort, which has no exception code of its own.
constexpr uint32_t kAbortCode = 0xC0000409u;

// Zero-initialised, so that it is ready before any constructor runs.
struct HookState {
    struct sigaction previous[kSignalCount];
    bool installed[kSignalCount];
    char reportPath[kPathMax];  // empty: no report
    char exePath[kPathMax];
    char processorLine[512];
    long utcOffset;           // seconds east of UTC, as at load
    long pageSize;
    bool probeOpen;
    int probe[2];             // pipe through which memory is read without faulting
    void* altStack;
    pthread_t altStackThread;
    uintptr_t mainBase;       // where the executable is mapped
};

HookState g_state;
constinit std::atomic<int> g_reporting{0};  // a report is being written

// ---- formatting into a static buffer

class Text {
public:
    void Clear() { m_len = 0; }
    const char* Data() const { return m_buf; }
    size_t Size() const { return m_len; }

    Text& Str(const char* s) {
        while (s != nullptr && *s != '\0' && m_len < sizeof m_buf) {
            m_buf[m_len++] = *s++;
        }
        return *this;
    }
    Text& Char(char c) {
        if (m_len < sizeof m_buf) {
            m_buf[m_len++] = c;
        }
        return *this;
    }
    Text& Dec(int64_t v, int width = 0) {
        if (v < 0) {
            Char('-');
            return UDec(uint64_t(0) - uint64_t(v), width);
        }
        return UDec(uint64_t(v), width);
    }
    Text& UDec(uint64_t v, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = n; i < width; ++i) {
            Char('0');
        }
        while (n > 0) {
            Char(digits[--n]);
        }
        return *this;
    }
    Text& Hex(uint64_t v, int width) {
        static const char kDigits[] = "0123456789ABCDEF";
        char digits[16];
        int n = 0;
        do {
            digits[n++] = kDigits[v & 0xF];
            v >>= 4;
        } while (v != 0);
        for (int i = n; i < width; ++i) {
            Char('0');
        }
        while (n > 0) {
            Char(digits[--n]);
        }
        return *this;
    }
    // Eight digits while the value fits 32 bits, sixteen for a wider address.
    Text& Addr(uint64_t v) { return Hex(v, (v >> 32) != 0 ? 16 : 8); }

private:
    char m_buf[48 * 1024];
    size_t m_len;
};

Text g_text;
char g_scratch[8192];           // /proc files read during a report
uint8_t g_utf16[4096];          // report text on its way to the file

// ---- safe memory reads

// Copies size bytes from addr, or fails when any of them is not readable.
// write(2) checks the source range and reports EFAULT instead of faulting.
bool ReadMemory(uintptr_t addr, void* out, size_t size) {
    if (!g_state.probeOpen || addr == 0) {
        return false;
    }
    ssize_t written = write(g_state.probe[1], reinterpret_cast<const void*>(addr), size);
    if (written != ssize_t(size)) {
        if (written > 0) {
            (void)!read(g_state.probe[0], g_scratch, size_t(written));
        }
        return false;
    }
    return read(g_state.probe[0], out, size) == ssize_t(size);
}

// ---- what the report says about an address

struct Location {
    unsigned section;  // 1 inside a module, 0 outside any
    uint64_t offset;   // from the module's base
    const char* path;
};

Location Locate(uint64_t addr) {
    Dl_info info;
    if (addr != 0 && dladdr(reinterpret_cast<void*>(addr), &info) != 0 &&
        info.dli_fbase != nullptr) {
        const char* path = info.dli_fname;
        // The program itself is named as it was started; report its full path.
        if (path == nullptr || path[0] == '\0' ||
            reinterpret_cast<uintptr_t>(info.dli_fbase) == g_state.mainBase) {
            path = g_state.exePath;
        }
        return {1, addr - reinterpret_cast<uint64_t>(info.dli_fbase), path};
    }
    return {0, 0, ""};
}

struct ExceptionName {
    uint32_t code;
    const char* name;
};

ExceptionName ExceptionOf(int sig, const siginfo_t* info) {
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        return {0xC0000005u, "ACCESS_VIOLATION"};
    case SIGILL:
        if (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG) {
            return {0xC0000096u, "PRIV_INSTRUCTION"};
        }
        return {0xC000001Du, "ILLEGAL_INSTRUCTION"};
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV:
            return {0xC0000094u, "INT_DIVIDE_BY_ZERO"};
        case FPE_INTOVF:
            return {0xC0000095u, "INT_OVERFLOW"};
        case FPE_FLTDIV:
            return {0xC000008Eu, "FLT_DIVIDE_BY_ZERO"};
        case FPE_FLTOVF:
            return {0xC0000091u, "FLT_OVERFLOW"};
        case FPE_FLTUND:
            return {0xC0000093u, "FLT_UNDERFLOW"};
        case FPE_FLTRES:
            return {0xC000008Fu, "FLT_INEXACT_RESULT"};
        case FPE_FLTSUB:
            return {0xC000008Cu, "ARRAY_BOUNDS_EXCEEDED"};
        default:
            return {0xC0000090u, "FLT_INVALID_OPERATION"};
        }
    default:
        return {kAbortCode, "ABORT"};
    }
}

// ---- registers of the faulting thread

struct Registers {
    uint64_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
    uint64_t ip = 0, sp = 0, bp = 0, flags = 0;
    unsigned cs = 0, ss = 0, ds = 0, es = 0, fs = 0, gs = 0;
};

Registers RegistersOf(const ucontext_t* uc) {
    Registers r;
#if defined(__x86_64__)
    const greg_t* g = uc->uc_mcontext.gregs;
    r.ax = uint64_t(g[REG_RAX]);
    r.bx = uint64_t(g[REG_RBX]);
    r.cx = uint64_t(g[REG_RCX]);
    r.dx = uint64_t(g[REG_RDX]);
    r.si = uint64_t(g[REG_RSI]);
    r.di = uint64_t(g[REG_RDI]);
    r.ip = uint64_t(g[REG_RIP]);
    r.sp = uint64_t(g[REG_RSP]);
    r.bp = uint64_t(g[REG_RBP]);
    r.flags = uint64_t(g[REG_EFL]);
    const uint64_t segs = uint64_t(g[REG_CSGSFS]);  // cs, gs, fs, ss in 16-bit parts
    r.cs = unsigned(segs & 0xFFFF);
    r.gs = unsigned((segs >> 16) & 0xFFFF);
    r.fs = unsigned((segs >> 32) & 0xFFFF);
    r.ss = unsigned((segs >> 48) & 0xFFFF);
    // Not saved in the context; they do not change in a 64-bit process.
    unsigned short ds = 0;
    unsigned short es = 0;
    __asm__ volatile("mov %%ds, %0" : "=r"(ds));
    __asm__ volatile("mov %%es, %0" : "=r"(es));
    r.ds = ds;
    r.es = es;
#elif defined(__aarch64__)
    r.ip = uc->uc_mcontext.pc;
    r.sp = uc->uc_mcontext.sp;
    r.bp = uc->uc_mcontext.regs[29];
    r.flags = uc->uc_mcontext.pstate;
#else
    (void)uc;
#endif
    return r;
}

// ---- local time without the time-zone machinery

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

void AppendLocalTime() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t t = int64_t(now.tv_sec) + g_state.utcOffset;
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int64_t year;
    unsigned month;
    unsigned day;
    CivilFromDays(days, &year, &month, &day);
    g_text.Str("Error Date time: ").Dec(year).Char('-').UDec(month, 2).Char('-').UDec(day, 2);
    g_text.Char(' ').UDec(uint64_t(secs / 3600), 2).Char(':').UDec(uint64_t(secs / 60 % 60), 2);
    g_text.Char(':').UDec(uint64_t(secs % 60), 2).Char('\n');
}

// ---- memory figures

// Reads a small /proc file into g_scratch; the length, or 0.
size_t ReadProcFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t total = 0;
    while (total + 1 < sizeof g_scratch) {
        ssize_t n = read(fd, g_scratch + total, sizeof g_scratch - 1 - total);
        if (n <= 0) {
            break;
        }
        total += size_t(n);
    }
    close(fd);
    g_scratch[total] = '\0';
    return total;
}

// The number after "key" in g_scratch, or 0.
uint64_t NumberAfter(const char* key) {
    const char* p = std::strstr(g_scratch, key);
    if (p == nullptr) {
        return 0;
    }
    p += std::strlen(key);
    while (*p == ' ' || *p == '\t' || *p == ':') {
        ++p;
    }
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p++ - '0');
    }
    return v;
}

uint64_t LimitKb(int resource, uint64_t fallbackKb) {
    struct rlimit lim;
    if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        return uint64_t(lim.rlim_cur) / 1024;
    }
    return fallbackKb;
}

void AppendMemoryLine() {
    uint64_t totalKb = 0;
    uint64_t availKb = 0;
    if (ReadProcFile("/proc/meminfo") > 0) {
        totalKb = NumberAfter("MemTotal");
        availKb = NumberAfter("MemAvailable");
    }
    struct sysinfo si;
    if (totalKb == 0 && sysinfo(&si) == 0) {
        totalKb = uint64_t(si.totalram) * si.mem_unit / 1024;
        availKb = uint64_t(si.freeram) * si.mem_unit / 1024;
    }
    const uint64_t load = totalKb != 0 ? (totalKb - availKb) * 100 / totalKb : 0;

    // Virtual memory: the address-space limit (or the 47-bit user space) and
    // what of it the process has not mapped yet.
    const uint64_t virtualKb = LimitKb(RLIMIT_AS, (uint64_t(1) << 47) / 1024);
    uint64_t mappedKb = 0;
    if (ReadProcFile("/proc/self/statm") > 0) {
        uint64_t pages = 0;
        for (const char* p = g_scratch; *p >= '0' && *p <= '9'; ++p) {
            pages = pages * 10 + uint64_t(*p - '0');
        }
        mappedKb = pages * uint64_t(g_state.pageSize) / 1024;
    }
    const uint64_t freeVirtualKb = virtualKb > mappedKb ? virtualKb - mappedKb : 0;
    // Working set: Linux keeps no minimum; the maximum is the resident-set limit.
    const uint64_t wsMaxKb = LimitKb(RLIMIT_RSS, totalKb);

    g_text.Str("Memory Used ").UDec(load).Str("%, Total Physical Memory ").UDec(totalKb);
    g_text.Str("KB, Physical Memory Available ").UDec(availKb).Str("KB, ");
    g_text.Str("Total Virtual Memory ").UDec(virtualKb).Str("KB, Available Virtual Memory ");
    g_text.UDec(freeVirtualKb).Str("KB, ");
    g_text.Str("Working Set Min: ").UDec(0).Str("KB Max: ").UDec(wsMaxKb).Str("KB .\r\n");
}

// ---- the report

void AppendFrame(uint64_t ip, uint64_t fp) {
    const Location loc = Locate(ip);
    g_text.Addr(ip).Str("  ").Addr(fp).Str("  ").Hex(loc.section, 4).Char(':');
    g_text.Addr(loc.offset).Char(' ').Str(loc.path).Char('\n');
}

void AppendCallStack(const Registers& regs) {
    g_text.Str("\nCall stack:\n");
    g_text.Str("Address   Frame     Logical addr  Module\n");
    uint64_t ip = regs.ip;
    uint64_t fp = regs.bp;
    for (int i = 0; i < kMaxFrames; ++i) {
        AppendFrame(ip, fp);
        // Each frame starts with the caller's frame pointer and return address.
        uint64_t words[2];
        if ((fp & 7) != 0 || !ReadMemory(uintptr_t(fp), words, sizeof words)) {
            break;
        }
        const uint64_t next = words[0];
        uint64_t probe[2];
        if ((next & 7) != 0 || next <= fp || words[1] == 0 ||
            !ReadMemory(uintptr_t(next), probe, sizeof probe)) {
            break;
        }
        ip = words[1];
        fp = next;
    }
}

void BuildReport(int sig, const siginfo_t* info, const ucontext_t* uc) {
    const Registers regs = RegistersOf(uc);
    const ExceptionName ex = ExceptionOf(sig, info);
    const uint64_t fault = (sig == SIGSEGV || sig == SIGBUS)
                               ? reinterpret_cast<uint64_t>(info->si_addr)
                               : regs.ip;

    g_text.Clear();
    g_text.Str("//=====================================================\n");
    g_text.Str("ocx compile time\xEF\xBC\x9A" __DATE__ " " __TIME__ "\n");
    AppendLocalTime();
    g_text.Str("Exception code: ").Hex(ex.code, 8).Char(' ').Str(ex.name).Char('\n');
    const Location loc = Locate(fault);
    g_text.Str("Fault address:  ").Addr(fault).Char(' ').Hex(loc.section, 2).Char(':');
    g_text.Addr(loc.offset).Char(' ').Str(loc.path).Char('\n');

    g_text.Str("\nsystem details:\n").Str(g_state.processorLine).Str("\n");
    AppendMemoryLine();
    g_text.Str("\n");

    g_text.Str("\nRegisters:\n");
    g_text.Str("EAX:").Addr(regs.ax).Str("\nEBX:").Addr(regs.bx).Str("\nECX:").Addr(regs.cx);
    g_text.Str("\nEDX:").Addr(regs.dx).Str("\nESI:").Addr(regs.si).Str("\nEDI:").Addr(regs.di);
    g_text.Str("\nCS:EIP:").Hex(regs.cs, 4).Char(':').Addr(regs.ip).Char('\n');
    g_text.Str("SS:ESP:").Hex(regs.ss, 4).Char(':').Addr(regs.sp);
    g_text.Str("  EBP:").Addr(regs.bp).Char('\n');
    g_text.Str("DS:").Hex(regs.ds, 4).Str("  ES:").Hex(regs.es, 4);
    g_text.Str("  FS:").Hex(regs.fs, 4).Str("  GS:").Hex(regs.gs, 4).Char('\n');
    g_text.Str("Flags:").Addr(regs.flags).Char('\n');

    AppendCallStack(regs);
    g_text.Str("\n");
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// UTF-8 report text to UTF-16LE, without a byte-order mark.
void WriteUtf16(int fd, const char* text, size_t size) {
    size_t out = 0;
    size_t i = 0;
    while (i < size) {
        const uint8_t c = uint8_t(text[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < size) {
            cp = (uint32_t(c & 0x1F) << 6) | (uint8_t(text[i + 1]) & 0x3F);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < size) {
            cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(uint8_t(text[i + 1]) & 0x3F) << 6) |
                 (uint8_t(text[i + 2]) & 0x3F);
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < size) {
            cp = (uint32_t(c & 0x07) << 18) | (uint32_t(uint8_t(text[i + 1]) & 0x3F) << 12) |
                 (uint32_t(uint8_t(text[i + 2]) & 0x3F) << 6) | (uint8_t(text[i + 3]) & 0x3F);
            len = 4;
        }
        i += len;
        if (out + 4 > sizeof g_utf16) {
            WriteAll(fd, g_utf16, out);
            out = 0;
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            const uint32_t v = cp - 0x10000;
            const uint16_t hi = uint16_t(0xD800 + (v >> 10));
            const uint16_t lo = uint16_t(0xDC00 + (v & 0x3FF));
            g_utf16[out++] = uint8_t(hi);
            g_utf16[out++] = uint8_t(hi >> 8);
            g_utf16[out++] = uint8_t(lo);
            g_utf16[out++] = uint8_t(lo >> 8);
        } else {
            if (cp > 0xFFFF) {
                cp = 0xFFFD;
            }
            g_utf16[out++] = uint8_t(cp);
            g_utf16[out++] = uint8_t(cp >> 8);
        }
    }
    WriteAll(fd, g_utf16, out);
}

void WriteReport(int sig, siginfo_t* info, ucontext_t* uc) {
    if (g_state.reportPath[0] == '\0') {
        return;
    }
    // One report at a time; a second crashing thread waits a little, then gives up.
    int expected = 0;
    int tries = 0;
    while (!g_reporting.compare_exchange_strong(expected, 1)) {
        expected = 0;
        if (++tries > 2000) {
            return;
        }
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    BuildReport(sig, info, uc);
    int fd = open(g_state.reportPath, O_WRONLY | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        WriteUtf16(fd, g_text.Data(), g_text.Size());
        close(fd);
    }
    g_reporting.store(0);
}

int IndexOf(int sig) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == sig) {
            return i;
        }
    }
    return -1;
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    WriteReport(sig, info, static_cast<ucontext_t*>(context));

    const int index = IndexOf(sig);
    if (index < 0) {
        errno = savedErrno;
        return;
    }
    // From here on the signal goes where it went before us, so a fault that
    // repeats after the earlier handler returns is not reported twice.
    const struct sigaction& prev = g_state.previous[index];
    sigaction(sig, &prev, nullptr);
    if ((prev.sa_flags & SA_SIGINFO) != 0) {
        if (prev.sa_sigaction != nullptr) {
            prev.sa_sigaction(sig, info, context);
            errno = savedErrno;
            return;
        }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN &&
               prev.sa_handler != nullptr) {
        prev.sa_handler(sig);
        errno = savedErrno;
        return;
    }
    // Default action: raised again, it is delivered as soon as this handler
    // returns, and the process ends with the original signal.
    raise(sig);
    errno = savedErrno;
}

// ---- what is learned at load

std::string ReportPathFor(const std::string& exe) {
    const size_t slash = exe.rfind('/');
    const size_t dot = exe.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        exe.size() - dot - 1 >= 3) {
        return exe.substr(0, dot + 1) + "ERPTM";
    }
    // No extension to replace (the usual case here): never write over the program.
    return exe + ".ERPTM";
}

void CopyString(char* dst, size_t size, const std::string& src) {
    if (src.size() >= size) {
        dst[0] = '\0';
        return;
    }
    std::memcpy(dst, src.c_str(), src.size() + 1);
}

std::string CpuInfoValue(const std::string& cpuinfo, const char* key) {
    size_t pos = 0;
    while (pos < cpuinfo.size()) {
        size_t end = cpuinfo.find('\n', pos);
        if (end == std::string::npos) {
            end = cpuinfo.size();
        }
        const std::string line = cpuinfo.substr(pos, end - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
                name.pop_back();
            }
            if (name == key) {
                size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') {
                    ++v;
                }
                return line.substr(v);
            }
        }
        pos = end + 1;
    }
    return {};
}

void BuildProcessorLine() {
    std::string cpuinfo;
    {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line) && !line.empty()) {  // the first processor is enough
            cpuinfo += line;
            cpuinfo += '\n';
        }
    }
    std::string out;
    if (cpuinfo.empty()) {
        out = "Vendor: Unknown, Speed: Unknown, ";
    } else {
        const std::string vendor = CpuInfoValue(cpuinfo, "vendor_id");
        out = "Vendor: " + (vendor.empty() ? std::string("Unknown") : vendor);
        const std::string mhz = CpuInfoValue(cpuinfo, "cpu MHz");
        if (!mhz.empty()) {
            out += ", Speed: " + std::to_string(std::atol(mhz.c_str())) + "MHz, ";
        } else {
            out += ", Speed: Unknown, ";
        }
    }
    // A 64-bit x86 processor has no type name of its own and its architecture
    // number (9) has no name either: the report shows them as unknown.
    out += "Type: Unknown, ";
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    out += "Number Of Processors: " + std::to_string(cpus > 0 ? cpus : 1) + ", ";
    const unsigned family = unsigned(std::atoi(CpuInfoValue(cpuinfo, "cpu family").c_str()));
    const unsigned model = unsigned(std::atoi(CpuInfoValue(cpuinfo, "model").c_str()));
    const unsigned stepping = unsigned(std::atoi(CpuInfoValue(cpuinfo, "stepping").c_str()));
#if defined(__x86_64__)
    out += "Architecture: Unknown 9, ";
#elif defined(__aarch64__)
    out += "Architecture: Unknown 12, ";
#else
    out += "Architecture: Unknown, ";
#endif
    out += "Level: Unknown " + std::to_string(family) + ", ";
    const unsigned revision = (model << 8) | stepping;  // model and stepping, as x86 reports it
    out += "Stepping: " + std::to_string(revision / 100) + "-" + std::to_string(revision % 100);
    CopyString(g_state.processorLine, sizeof g_state.processorLine, out);
}

// The first object the dynamic linker lists is the executable.
int FindMainBase(struct dl_phdr_info* info, size_t, void*) {
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest) {
            lowest = info->dlpi_phdr[i].p_vaddr;
        }
    }
    if (lowest != UINTPTR_MAX) {
        g_state.mainBase = info->dlpi_addr + lowest;
    }
    return 1;
}

__attribute__((constructor)) void InstallCrashHooks() {
    CopyString(g_state.exePath, sizeof g_state.exePath, platform::ExecutablePath());
    if (g_state.exePath[0] != '\0') {
        CopyString(g_state.reportPath, sizeof g_state.reportPath, ReportPathFor(g_state.exePath));
    }
    BuildProcessorLine();
    dl_iterate_phdr(FindMainBase, nullptr);

    tzset();
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        g_state.utcOffset = local.tm_gmtoff;
    }
    long page = sysconf(_SC_PAGESIZE);
    g_state.pageSize = page > 0 ? page : 4096;
    g_state.probeOpen = pipe2(g_state.probe, O_CLOEXEC | O_NONBLOCK) == 0;

    // An alternate stack lets a stack overflow be reported. It can only be set
    // up for the thread that loads the library; other threads get one only if
    // they set it up themselves.
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        size_t size = kAltStackSize;
        if (size_t(SIGSTKSZ) > size) {
            size = size_t(SIGSTKSZ);
        }
        void* mem = std::malloc(size);
        if (mem != nullptr) {
            stack_t ss{};
            ss.ss_sp = mem;
            ss.ss_size = size;
            if (sigaltstack(&ss, nullptr) == 0) {
                g_state.altStack = mem;
                g_state.altStackThread = pthread_self();
            } else {
                std::free(mem);
            }
        }
    }

    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = OnFatalSignal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        g_state.installed[i] = sigaction(kSignals[i], &sa, &g_state.previous[i]) == 0;
    }
}

__attribute__((destructor)) void RemoveCrashHooks() {
    for (int i = 0; i < kSignalCount; ++i) {
        if (!g_state.installed[i]) {
            continue;
        }
        struct sigaction current;
        // Put the earlier handler back only if nobody replaced ours meanwhile.
        if (sigaction(kSignals[i], nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFatalSignal) {
            sigaction(kSignals[i], &g_state.previous[i], nullptr);
        }
        g_state.installed[i] = false;
    }
    if (g_state.altStack != nullptr && pthread_equal(pthread_self(), g_state.altStackThread)) {
        stack_t current;
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_state.altStack &&
            (current.ss_flags & SS_ONSTACK) == 0) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            if (sigaltstack(&off, nullptr) == 0) {
                std::free(g_state.altStack);
                g_state.altStack = nullptr;
            }
        }
    }
    // Otherwise the stack stays allocated: its thread may still deliver on it.
    if (g_state.probeOpen) {
        g_state.probeOpen = false;
        close(g_state.probe[0]);
        close(g_state.probe[1]);
    }
}

}  // namespace

extern "C" void dhsetca(void) {}
