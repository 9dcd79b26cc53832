/*
 * Opens, configures and closes POSIX socket descriptors stored as MY_HANDLE values. Close clears
 * the handle before closing, so a second Close returns 0 and does nothing. The option accessors
 * report an invalid handle as EBADF and bad arguments as EINVAL. Stream Send and Recv forward to
 * the shared descriptor helpers with the caller's flags.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ProactorPort.h"
#include "SocketHandle.h"
#include "networklib/MySocket.h"
#include "networklib/MyStreamSock.h"

namespace networklib_detail {

// Shut down, finish the reads the proactors hold on it, close.
int CloseSocketFd(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    // Done before close, while the number still names this socket; after close the same number may
    // belong to a new descriptor.
    CancelReadsEverywhere(fd);
    return ::close(fd) == 0 ? 0 : -1;
}

}  // namespace networklib_detail

using networklib_detail::HandleToFd;

int CMySocket::Open(int family, int type, int reuse) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    m_hSocket = networklib_detail::FdToHandle(fd);
    const int on = reuse != 0 ? 1 : 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 ? 0 : -1;
}

int CMySocket::GetOption(int level, int option, void* value, int* length) const {
    const int fd = HandleToFd(m_hSocket);
    if (fd < 0 || value == nullptr || length == nullptr || *length < 0) {
        errno = fd < 0 ? EBADF : EINVAL;
        return -1;
    }
    // length is in and out: on success it holds the size the system wrote.
    socklen_t len = static_cast<socklen_t>(*length);
    const int rc = ::getsockopt(fd, level, option, value, &len);
    if (rc == 0) {
        *length = static_cast<int>(len);
    }
    return rc;
}

int CMySocket::SetOption(int level, int option, const void* value, int length) const {
    const int fd = HandleToFd(m_hSocket);
    if (fd < 0 || value == nullptr || length < 0) {
        errno = fd < 0 ? EBADF : EINVAL;
        return -1;
    }
    return ::setsockopt(fd, level, option, value, static_cast<socklen_t>(length));
}

int CMySocket::Enable(int value) const {
    const int fd = HandleToFd(m_hSocket);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    const int wanted = value != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // A nonzero value sets non-blocking mode; when the flag is already as asked, the second fcntl
    // is skipped.
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0 ? 0 : -1;
}

int CMySocket::Close() {
    const int fd = HandleToFd(m_hSocket);
    if (fd < 0) {
        return 0;
    }
    m_hSocket = MY_INVALID_HANDLE;
    return networklib_detail::CloseSocketFd(fd);
}

int CMyStreamSock::Send(const char* data, int length, int flags) const {
    return networklib_detail::SendOnFd(HandleToFd(m_hSocket), data, length, flags);
}

int CMyStreamSock::Recv(char* buffer, int length, int flags) const {
    return networklib_detail::RecvOnFd(HandleToFd(m_hSocket), buffer, length, flags);
}
