// Fatal signals turned into a fault record, for a crash report.
//
// InstallFatalSignalHandlers puts one handler on SIGSEGV, SIGBUS, SIGFPE, SIGILL
// and SIGABRT (on an alternate stack for the installing thread), keeping what
// was there before. When one of them hits, the handler fills a FaultRecord and
// calls the callback, one fault at a time, then passes the signal on to the
// earlier handler, or lets it kill the process.
//
// The callback runs in a signal context: it may use only async-signal-safe
// calls (no allocation, no locks, no stdio). Everything in the record is
// static storage and stays valid only during the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Clock.h"

namespace platform {

constexpr int kMaxFaultFrames = 64;
constexpr int kMaxFaultRegisters = 16;

// Where an address lies: its module's section (1-based; 0 outside every
// module), the offset within that section, and the module's path ("" outside).
struct CodeLocation {
    unsigned section = 0;
    uint64_t offset = 0;
    const char* module = "";
};

// One step of the frame-pointer walk: code address and frame address.
struct FaultFrame {
    uint64_t address = 0;
    uint64_t frame = 0;
    CodeLocation location;
};

// A register under the name a 32-bit x86 report gives it ("EAX", "EIP",
// "Flags", "CS", ...): the 64-bit registers stand in for their 32-bit halves.
struct FaultRegister {
    const char* label = "";
    uint64_t value = 0;
};

// What the system says about the processor, in the terms of the report.
struct ProcessorFacts {
    bool described = false;    // false: the processor description could not be read
    char vendor[64] = {};      // "" when unknown
    long mhz = -1;             // -1 when unknown
    unsigned long count = 1;   // processors online
    unsigned architecture = kUnknownArchitecture;
    unsigned level = 0;        // processor family
    unsigned revision = 0;     // model × 256 + stepping

    // The number of an architecture that has none.
    static constexpr unsigned kUnknownArchitecture = 0xFFFF;
};

// Memory figures in KiB, and the memory load in percent.
struct MemoryFacts {
    uint64_t loadPercent = 0;
    uint64_t totalPhysicalKb = 0;
    uint64_t availablePhysicalKb = 0;
    uint64_t totalVirtualKb = 0;
    uint64_t availableVirtualKb = 0;
    uint64_t workingSetMinKb = 0;
    uint64_t workingSetMaxKb = 0;
};

struct FaultRecord {
    int signal = 0;
    uint32_t exceptionCode = 0;     // the Windows exception code the fault stands for
    const char* exceptionName = ""; // "ACCESS_VIOLATION", ...
    uint64_t faultAddress = 0;      // the data address of an access fault, else the instruction
    CodeLocation faultLocation;
    FaultRegister registers[kMaxFaultRegisters];
    int registerCount = 0;
    FaultFrame frames[kMaxFaultFrames];  // from the faulting instruction up the stack
    int frameCount = 0;
    ProcessorFacts processor;
    MemoryFacts memory;
    LocalTime time;                 // when the fault hit, in local time

    // The value of a register by its label; 0 when the platform has none.
    uint64_t registerValue(const char* label) const;
};

using FaultCallback = void (*)(const FaultRecord& record);

// Installs the handlers; false when they are installed already. Call it
// outside any signal context (it reads /proc and allocates the alternate stack).
bool InstallFatalSignalHandlers(FaultCallback callback);
// Puts the earlier handler back for each signal still handled by us and stops
// calling the callback. The alternate stack is freed when the installing
// thread removes the handlers and is not running on it.
void RemoveFatalSignalHandlers();

// What InstallFatalSignalHandlers learns about the processor (reads /proc).
ProcessorFacts ReadProcessorFacts();
// The memory figures now; async-signal-safe.
MemoryFacts ReadMemoryFacts();

// Appends bytes to a file with open/write/close only, so it can be used in a
// signal handler. The file is created (mode 0644) when absent and written
// through; each instance appends at the end of the file.
class SignalSafeAppender {
public:
    explicit SignalSafeAppender(const char* path);
    ~SignalSafeAppender();
    SignalSafeAppender(const SignalSafeAppender&) = delete;
    SignalSafeAppender& operator=(const SignalSafeAppender&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // Writes all the bytes; false when the file is not open or a write fails.
    bool write(const void* data, size_t size);

private:
    int m_fd = -1;
};

}  // namespace platform
