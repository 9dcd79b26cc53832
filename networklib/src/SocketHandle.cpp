/*
 * Send and receive on a raw descriptor, each making one call. Prepare first checks the arguments
 * and, given a timeout, waits for readiness through WaitSocket. Interrupted calls are retried; the
 * result is the byte count or -1 with errno set.
 */
#include "SocketHandle.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace networklib_detail {

namespace {

// The checks and the wait that come before a send or receive: 0 to go on,
// -1 with errno set.
int Prepare(int fd, const void* buffer, int length, short events, const CMyTimeValue* timeout) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // A null buffer is allowed only with length 0.
    if (length < 0 || (buffer == nullptr && length > 0)) {
        errno = EINVAL;
        return -1;
    }
    // Only -1 from WaitSocket stops the call; any other result goes on to the send or receive.
    if (timeout != nullptr && WaitSocket(fd, events, TimeoutUsec(*timeout)) == -1) {
        return -1;
    }
    return 0;
}

}  // namespace

int SendOnFd(int fd, const char* data, int length, int flags, const CMyTimeValue* timeout) {
    if (Prepare(fd, data, length, POLLOUT, timeout) != 0) {
        return -1;
    }
    ssize_t rc;
    do {
        // MSG_NOSIGNAL is always added to the caller's flags.
        rc = ::send(fd, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    return static_cast<int>(rc);
}

int RecvOnFd(int fd, char* buffer, int length, int flags, const CMyTimeValue* timeout) {
    if (Prepare(fd, buffer, length, POLLIN, timeout) != 0) {
        return -1;
    }
    ssize_t rc;
    do {
        rc = ::recv(fd, buffer, static_cast<size_t>(length), flags);
    } while (rc < 0 && errno == EINTR);
    return static_cast<int>(rc);
}

}  // namespace networklib_detail
