#include "platform/CrashSignals.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/Module.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kPathMax = 4096;
constexpr size_t kAltStackSize = 64 * 1024;

// Our code for an abort, which has no exception code of its own.
constexpr uint32_t kAbortCode = 0xC0000409u;

// Zero-initialised, so that it is ready before any constructor runs.
struct SignalState {
    std::atomic<FaultCallback> callback;
    struct sigaction previous[kSignalCount];
    bool installed[kSignalCount];
    bool active;
    char exePath[kPathMax];
    ProcessorFacts processor;
    long utcOffset;           // seconds east of UTC, as at installation
    long pageSize;
    bool probeOpen;
    int probe[2];             // pipe through which memory is read without faulting
    void* altStack;
    pthread_t altStackThread;
    uintptr_t mainBase;       // where the executable is mapped
};

constinit SignalState g_state{};
constinit std::atomic<int> g_reporting{0};  // a callback is running
constinit FaultRecord g_record;                        // filled under g_reporting
char g_drain[256];                            // what a failed memory read left in the pipe

// ---- safe memory reads

// Copies size bytes from addr, or fails when any of them is not readable.
// write(2) checks the source range and reports EFAULT instead of faulting.
bool ReadMemory(uintptr_t addr, void* out, size_t size) {
    if (!g_state.probeOpen || addr == 0 || size > sizeof g_drain) {
        return false;
    }
    ssize_t written = write(g_state.probe[1], reinterpret_cast<const void*>(addr), size);
    if (written != ssize_t(size)) {
        if (written > 0) {
            (void)!read(g_state.probe[0], g_drain, size_t(written));
        }
        return false;
    }
    return read(g_state.probe[0], out, size) == ssize_t(size);
}

// ---- where an address lies

CodeLocation Locate(uint64_t addr) {
    Dl_info info;
    if (addr != 0 && dladdr(reinterpret_cast<void*>(addr), &info) != 0 &&
        info.dli_fbase != nullptr) {
        const char* path = info.dli_fname;
        // The program itself is named as it was started; give its full path.
        if (path == nullptr || path[0] == '\0' ||
            reinterpret_cast<uintptr_t>(info.dli_fbase) == g_state.mainBase) {
            path = g_state.exePath;
        }
        return {1, addr - reinterpret_cast<uint64_t>(info.dli_fbase), path};
    }
    return {};
}

void SetException(FaultRecord& r, int sig, const siginfo_t* info) {
    struct Kind {
        uint32_t code;
        const char* name;
    };
    Kind k{kAbortCode, "ABORT"};
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        k = {0xC0000005u, "ACCESS_VIOLATION"};
        break;
    case SIGILL:
        k = (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                ? Kind{0xC0000096u, "PRIV_INSTRUCTION"}
                : Kind{0xC000001Du, "ILLEGAL_INSTRUCTION"};
        break;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV: k = {0xC0000094u, "INT_DIVIDE_BY_ZERO"}; break;
        case FPE_INTOVF: k = {0xC0000095u, "INT_OVERFLOW"}; break;
        case FPE_FLTDIV: k = {0xC000008Eu, "FLT_DIVIDE_BY_ZERO"}; break;
        case FPE_FLTOVF: k = {0xC0000091u, "FLT_OVERFLOW"}; break;
        case FPE_FLTUND: k = {0xC0000093u, "FLT_UNDERFLOW"}; break;
        case FPE_FLTRES: k = {0xC000008Fu, "FLT_INEXACT_RESULT"}; break;
        case FPE_FLTSUB: k = {0xC000008Cu, "ARRAY_BOUNDS_EXCEEDED"}; break;
        default: k = {0xC0000090u, "FLT_INVALID_OPERATION"}; break;
        }
        break;
    default:
        break;
    }
    r.exceptionCode = k.code;
    r.exceptionName = k.name;
}

// ---- registers of the faulting thread

void AddRegister(FaultRecord& r, const char* label, uint64_t value) {
    if (r.registerCount < kMaxFaultRegisters) {
        r.registers[r.registerCount++] = FaultRegister{label, value};
    }
}

// The instruction and frame pointers, for the stack walk.
void SetRegisters(FaultRecord& r, const ucontext_t* uc, uint64_t* ip, uint64_t* fp) {
    r.registerCount = 0;
    *ip = 0;
    *fp = 0;
#if defined(__x86_64__)
    const greg_t* g = uc->uc_mcontext.gregs;
    AddRegister(r, "EAX", uint64_t(g[REG_RAX]));
    AddRegister(r, "EBX", uint64_t(g[REG_RBX]));
    AddRegister(r, "ECX", uint64_t(g[REG_RCX]));
    AddRegister(r, "EDX", uint64_t(g[REG_RDX]));
    AddRegister(r, "ESI", uint64_t(g[REG_RSI]));
    AddRegister(r, "EDI", uint64_t(g[REG_RDI]));
    AddRegister(r, "EIP", uint64_t(g[REG_RIP]));
    AddRegister(r, "ESP", uint64_t(g[REG_RSP]));
    AddRegister(r, "EBP", uint64_t(g[REG_RBP]));
    AddRegister(r, "Flags", uint64_t(g[REG_EFL]));
    const uint64_t segs = uint64_t(g[REG_CSGSFS]);  // cs, gs, fs, ss in 16-bit parts
    AddRegister(r, "CS", segs & 0xFFFF);
    AddRegister(r, "GS", (segs >> 16) & 0xFFFF);
    AddRegister(r, "FS", (segs >> 32) & 0xFFFF);
    AddRegister(r, "SS", (segs >> 48) & 0xFFFF);
    // Not saved in the context; they do not change in a 64-bit process.
    unsigned short ds = 0;
    unsigned short es = 0;
    __asm__ volatile("mov %%ds, %0" : "=r"(ds));
    __asm__ volatile("mov %%es, %0" : "=r"(es));
    AddRegister(r, "DS", ds);
    AddRegister(r, "ES", es);
    *ip = uint64_t(g[REG_RIP]);
    *fp = uint64_t(g[REG_RBP]);
#elif defined(__aarch64__)
    AddRegister(r, "EIP", uc->uc_mcontext.pc);
    AddRegister(r, "ESP", uc->uc_mcontext.sp);
    AddRegister(r, "EBP", uc->uc_mcontext.regs[29]);
    AddRegister(r, "Flags", uc->uc_mcontext.pstate);
    *ip = uc->uc_mcontext.pc;
    *fp = uc->uc_mcontext.regs[29];
#else
    (void)uc;
#endif
}

// ---- the frame-pointer walk

void WalkStack(FaultRecord& r, uint64_t ip, uint64_t fp) {
    r.frameCount = 0;
    while (r.frameCount < kMaxFaultFrames) {
        r.frames[r.frameCount++] = FaultFrame{ip, fp, Locate(ip)};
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

LocalTime LocalTimeNow() {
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
    LocalTime lt;
    lt.year = int(year);
    lt.month = int(month);
    lt.day = int(day);
    lt.hour = int(secs / 3600);
    lt.minute = int(secs / 60 % 60);
    lt.second = int(secs % 60);
    lt.millisecond = int(now.tv_nsec / 1000000);
    lt.weekday = int((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    return lt;
}

// ---- memory figures

// Reads a small /proc file into buf; the length, or 0.
size_t ReadProcFile(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t total = 0;
    while (total + 1 < size) {
        ssize_t n = read(fd, buf + total, size - 1 - total);
        if (n <= 0) {
            break;
        }
        total += size_t(n);
    }
    close(fd);
    buf[total] = '\0';
    return total;
}

// The number after "key" in text, or 0.
uint64_t NumberAfter(const char* text, const char* key) {
    const char* p = std::strstr(text, key);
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

// ---- the handler

int IndexOf(int sig) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == sig) {
            return i;
        }
    }
    return -1;
}

void Report(FaultCallback callback, int sig, siginfo_t* info, ucontext_t* uc) {
    // One fault at a time; a second crashing thread waits a little, then gives up.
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
    FaultRecord& r = g_record;
    r.signal = sig;
    SetException(r, sig, info);
    uint64_t ip = 0;
    uint64_t fp = 0;
    SetRegisters(r, uc, &ip, &fp);
    r.faultAddress = (sig == SIGSEGV || sig == SIGBUS) ? reinterpret_cast<uint64_t>(info->si_addr)
                                                        : ip;
    r.faultLocation = Locate(r.faultAddress);
    WalkStack(r, ip, fp);
    r.processor = g_state.processor;
    r.memory = ReadMemoryFacts();
    r.time = LocalTimeNow();
    callback(r);
    g_reporting.store(0);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (FaultCallback callback = g_state.callback.load()) {
        Report(callback, sig, info, static_cast<ucontext_t*>(context));
    }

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

// ---- what is learned at installation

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

// An alternate stack lets a stack overflow be handled. It can only be set up
// for the calling thread; other threads get one only if they set it up themselves.
void SetUpAltStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    size_t size = kAltStackSize;
    if (size_t(SIGSTKSZ) > size) {
        size = size_t(SIGSTKSZ);
    }
    void* mem = std::malloc(size);
    if (mem == nullptr) {
        return;
    }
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

void TearDownAltStack() {
    // Only the owning thread can take its stack down; otherwise it stays
    // allocated, as its thread may still deliver a signal on it.
    if (g_state.altStack == nullptr || !pthread_equal(pthread_self(), g_state.altStackThread)) {
        return;
    }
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

}  // namespace

uint64_t FaultRecord::registerValue(const char* label) const {
    for (int i = 0; i < registerCount && i < kMaxFaultRegisters; ++i) {
        if (std::strcmp(registers[i].label, label) == 0) {
            return registers[i].value;
        }
    }
    return 0;
}

ProcessorFacts ReadProcessorFacts() {
    std::string cpuinfo;
    {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line) && !line.empty()) {  // the first processor is enough
            cpuinfo += line;
            cpuinfo += '\n';
        }
    }
    ProcessorFacts p;
    p.described = !cpuinfo.empty();
    CopyString(p.vendor, sizeof p.vendor, CpuInfoValue(cpuinfo, "vendor_id"));
    const std::string mhz = CpuInfoValue(cpuinfo, "cpu MHz");
    p.mhz = mhz.empty() ? -1 : std::atol(mhz.c_str());
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    p.count = cpus > 0 ? static_cast<unsigned long>(cpus) : 1;
#if defined(__x86_64__)
    p.architecture = 9;  // the x64 architecture number
#elif defined(__aarch64__)
    p.architecture = 12;  // the ARM64 architecture number
#else
    p.architecture = ProcessorFacts::kUnknownArchitecture;
#endif
    p.level = unsigned(std::atoi(CpuInfoValue(cpuinfo, "cpu family").c_str()));
    const unsigned model = unsigned(std::atoi(CpuInfoValue(cpuinfo, "model").c_str()));
    const unsigned stepping = unsigned(std::atoi(CpuInfoValue(cpuinfo, "stepping").c_str()));
    p.revision = (model << 8) | stepping;  // model and stepping, as x86 reports it
    return p;
}

MemoryFacts ReadMemoryFacts() {
    char text[8192];
    MemoryFacts m;
    uint64_t totalKb = 0;
    uint64_t availKb = 0;
    if (ReadProcFile("/proc/meminfo", text, sizeof text) > 0) {
        totalKb = NumberAfter(text, "MemTotal");
        availKb = NumberAfter(text, "MemAvailable");
    }
    struct sysinfo si;
    if (totalKb == 0 && sysinfo(&si) == 0) {
        totalKb = uint64_t(si.totalram) * si.mem_unit / 1024;
        availKb = uint64_t(si.freeram) * si.mem_unit / 1024;
    }
    m.totalPhysicalKb = totalKb;
    m.availablePhysicalKb = availKb;
    m.loadPercent = totalKb != 0 ? (totalKb - availKb) * 100 / totalKb : 0;

    // Virtual memory: the address-space limit (or the 47-bit user space) and
    // what of it the process has not mapped yet.
    m.totalVirtualKb = LimitKb(RLIMIT_AS, (uint64_t(1) << 47) / 1024);
    uint64_t mappedKb = 0;
    if (ReadProcFile("/proc/self/statm", text, sizeof text) > 0) {
        uint64_t pages = 0;
        for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
            pages = pages * 10 + uint64_t(*p - '0');
        }
        const long page = g_state.pageSize > 0 ? g_state.pageSize : 4096;
        mappedKb = pages * uint64_t(page) / 1024;
    }
    m.availableVirtualKb = m.totalVirtualKb > mappedKb ? m.totalVirtualKb - mappedKb : 0;
    // Working set: Linux keeps no minimum; the maximum is the resident-set limit.
    m.workingSetMinKb = 0;
    m.workingSetMaxKb = LimitKb(RLIMIT_RSS, totalKb);
    return m;
}

bool InstallFatalSignalHandlers(FaultCallback callback) {
    if (g_state.active) {
        return false;
    }
    g_state.active = true;
    CopyString(g_state.exePath, sizeof g_state.exePath, ExecutablePath());
    g_state.processor = ReadProcessorFacts();
    dl_iterate_phdr(FindMainBase, nullptr);

    tzset();
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        g_state.utcOffset = local.tm_gmtoff;
    }
    const long page = sysconf(_SC_PAGESIZE);
    g_state.pageSize = page > 0 ? page : 4096;
    g_state.probeOpen = pipe2(g_state.probe, O_CLOEXEC | O_NONBLOCK) == 0;
    SetUpAltStack();
    g_state.callback.store(callback);

    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = OnFatalSignal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        g_state.installed[i] = sigaction(kSignals[i], &sa, &g_state.previous[i]) == 0;
    }
    return true;
}

void RemoveFatalSignalHandlers() {
    if (!g_state.active) {
        return;
    }
    g_state.callback.store(nullptr);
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
    TearDownAltStack();
    if (g_state.probeOpen) {
        g_state.probeOpen = false;
        close(g_state.probe[0]);
        close(g_state.probe[1]);
    }
    g_state.active = false;
}

SignalSafeAppender::SignalSafeAppender(const char* path) {
    if (path != nullptr && path[0] != '\0') {
        m_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC, 0644);
    }
}

SignalSafeAppender::~SignalSafeAppender() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool SignalSafeAppender::write(const void* data, size_t size) {
    if (m_fd < 0) {
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(m_fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace platform
