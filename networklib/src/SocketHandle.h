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

// A wait's time-out in microseconds, as WaitSocket takes it.
inline int64_t TimeoutUsec(const CMyTimeValue& timeout) {
    return static_cast<int64_t>(timeout.Sec()) * 1000000 + timeout.Usec();
}

// Waits until fd is readable (POLLIN) or writable (POLLOUT) or timeoutUsec
// passes (negative: no limit). 1 ready, -5 timed out, -1 failed (errno set).
int WaitSocket(int fd, short events, int64_t timeoutUsec);

// Shuts fd down both ways, lets every proactor finish the read it holds on it
// (as a failure) and closes it. 0, or -1 when close fails.
int CloseSocketFd(int fd);

// One system send or receive on fd, resumed when a signal interrupts it: bytes,
// 0 for an orderly close (receive), -1 with errno set. A closed descriptor
// fails with EBADF, a negative length or a missing buffer for a non-empty one
// with EINVAL, both before any wait. With a time-out, waits for readiness
// first; only a failed wait stops the call, a time-out does not. Sends never
// raise SIGPIPE (MSG_NOSIGNAL is added to flags).
int SendOnFd(int fd, const char* data, int length, int flags, const CMyTimeValue* timeout = nullptr);
int RecvOnFd(int fd, char* buffer, int length, int flags, const CMyTimeValue* timeout = nullptr);

}  // namespace networklib_detail
