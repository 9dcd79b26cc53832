// Conversions between the framework's opaque socket handles and descriptors.
#pragma once

#include <climits>
#include <cstdint>

#include "networklib/MyOS.h"

namespace networklib_detail {

// The descriptor behind a handle, or -1 for a closed or impossible handle.
inline int HandleToFd(MY_HANDLE handle) {
    return handle >= 0 && handle <= INT_MAX ? static_cast<int>(handle) : -1;
}

inline MY_HANDLE FdToHandle(int fd) { return fd >= 0 ? static_cast<MY_HANDLE>(fd) : MY_INVALID_HANDLE; }

// Waits until fd is readable (POLLIN) or writable (POLLOUT) or timeoutUsec
// passes (negative: no limit). 1 ready, -5 timed out, -1 failed (errno set).
int WaitSocket(int fd, short events, int64_t timeoutUsec);

// Shuts fd down both ways, lets every proactor finish the read it holds on it
// (as a failure) and closes it. 0, or -1 when close fails.
int CloseSocketFd(int fd);

}  // namespace networklib_detail
