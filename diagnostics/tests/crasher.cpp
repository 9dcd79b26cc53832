// Dies of a chosen fault, with the crash handler loaded.
//   crasher <mode>
//   crasher_late <mode> <marker file> <plain|info>
// Modes: segv, fpe, abort, ill, thread-segv, overflow.
// crasher links the handler. crasher_late first installs a handler of its own
// for the fault's signal (it writes the marker file, then lets the signal kill
// the process) and only then loads the crash handler.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef CRASHER_LATE
#include <dlfcn.h>
#else
#include "crashhooks.h"
#endif

namespace {

volatile int g_zero = 0;
volatile int g_sink = 0;

__attribute__((noinline, no_sanitize_address)) void WriteNearNull() {
    *reinterpret_cast<volatile int*>(uintptr_t(16)) = 1;
}

__attribute__((noinline, no_sanitize("undefined"))) int DivideByZero(int a) {
    return a / g_zero;
}

__attribute__((noinline)) void Recurse(int depth, int limit) {
    volatile char frame[4096];
    frame[0] = char(depth);
    if (depth < limit) {
        Recurse(depth + 1, limit);
    }
    g_sink = g_sink + frame[0];
}

__attribute__((noinline)) void Fault(const char* mode) {
    if (std::strcmp(mode, "segv") == 0) {
        WriteNearNull();
    } else if (std::strcmp(mode, "fpe") == 0) {
        g_sink = DivideByZero(7);
    } else if (std::strcmp(mode, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(mode, "ill") == 0) {
        __builtin_trap();
    } else if (std::strcmp(mode, "overflow") == 0) {
        Recurse(0, INT_MAX);
    }
}

__attribute__((noinline)) void Outer(const char* mode) {
    Fault(mode);
    g_sink = g_sink + 1;
}

void* ThreadMain(void*) {
    Outer("segv");
    return nullptr;
}

int SignalOf(const char* mode) {
    if (std::strcmp(mode, "fpe") == 0) return SIGFPE;
    if (std::strcmp(mode, "abort") == 0) return SIGABRT;
    if (std::strcmp(mode, "ill") == 0) return SIGILL;
    return SIGSEGV;
}

#ifdef CRASHER_LATE
const char* g_marker = nullptr;

void WriteMarker(int sig) {
    int fd = open(g_marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)!write(fd, "chained\n", 8);
        close(fd);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void PlainHandler(int sig) { WriteMarker(sig); }
void InfoHandler(int sig, siginfo_t*, void*) { WriteMarker(sig); }
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s mode [marker plain|info]\n", argv[0]);
        return 2;
    }
    const char* mode = argv[1];
#ifdef CRASHER_LATE
    if (argc < 4) {
        return 2;
    }
    g_marker = argv[2];
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    if (std::strcmp(argv[3], "info") == 0) {
        sa.sa_sigaction = InfoHandler;
        sa.sa_flags = SA_SIGINFO;
    } else {
        sa.sa_handler = PlainHandler;
    }
    sigaction(SignalOf(mode), &sa, nullptr);
    if (dlopen(CRASHHOOKS_LIBRARY, RTLD_NOW) == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
#else
    (void)SignalOf;
    dhsetca();
#endif
    if (std::strcmp(mode, "thread-segv") == 0) {
        pthread_t thread;
        pthread_create(&thread, nullptr, ThreadMain, nullptr);
        pthread_join(thread, nullptr);
    } else {
        Outer(mode);
    }
    return 0;  // not reached for a known mode
}
