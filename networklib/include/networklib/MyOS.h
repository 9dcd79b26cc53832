// Static operating-system wrappers of the framework.
#pragma once

#include <cstdint>

#include "networklib/MyTimeValue.h"

// A socket handle as it travels through the framework: an opaque pointer-sized
// value, MY_INVALID_HANDLE (-1) when closed.
using MY_HANDLE = intptr_t;
constexpr MY_HANDLE MY_INVALID_HANDLE = -1;

// A thread's start routine: one opaque argument, an unsigned 32-bit status.
using MY_THREAD_FUNC = uint32_t (*)(void*);

class MY_OS {
public:
    // Starts a detached thread running func(arg); stackSize 0 means the default
    // (smaller requests are raised to the system minimum). 0, or -1 when refused.
    static int CreateThread(unsigned stackSize, MY_THREAD_FUNC func, void* arg);
    // Wall clock: seconds since 1970 (UTC), Usec = milliseconds * 1000.
    static CMyTimeValue GetTimeOfDay();
    // Waits ms milliseconds with a socket wait on no sockets; that wait's result.
    static int Sleep(unsigned ms);

    // Socket waits. The number of ready sockets (1), -5 when the time-out passes
    // first, -1 when the wait fails (also for a handle that is not open).
    static int HandleReadReady(MY_HANDLE handle, const CMyTimeValue& timeout);
    static int HandleWriteReady(MY_HANDLE handle, const CMyTimeValue& timeout);
    // One system send or receive. With a time-out, waits for readiness first; only
    // a failed wait (-1) stops it, a time-out does not. The system's result: bytes,
    // 0 for an orderly close (Recv), -1 on error (LastError tells which).
    // Sending never raises SIGPIPE; a reset peer gives -1 with EPIPE instead.
    static int Send(MY_HANDLE handle, const char* data, int length, const CMyTimeValue* timeout = nullptr);
    static int Recv(MY_HANDLE handle, char* buffer, int length, const CMyTimeValue* timeout = nullptr);
    // The calling thread's last socket error (an errno value: EAGAIN for would-block).
    static int LastError();
};
