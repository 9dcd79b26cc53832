// Static operating-system wrappers of the framework.
#pragma once

#include <cstdint>

#include "networklib/MyTimeValue.h"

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
};
