/*
 * Opens an IPv4 TCP connection for a stream socket, with the address given as dotted text or as a
 * host-order number. The numeric Connect creates the descriptor, stores it in the socket at once,
 * sets SO_REUSEADDR and connects. If connect is interrupted, it polls for writability and reads
 * SO_ERROR for the outcome. On failure it closes the descriptor, resets the handle to invalid and
 * keeps errno so the caller can read the cause.
 */
#include "networklib/MyConnector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "SocketHandle.h"

int CMyConnector::Connect(CMyStreamSock& sock, const char* address, uint16_t port) {
    if (address == nullptr) {
        return -1;
    }
    // inet_addr gives INADDR_NONE (255.255.255.255) for text that is no address.
    return Connect(sock, ntohl(inet_addr(address)), port);
}

int CMyConnector::Connect(CMyStreamSock& sock, uint32_t address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sock.SetHandle(networklib_detail::FdToHandle(fd));
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The address arrives in host order, so htonl turns it back to network order, undoing the
    // ntohl of the text overload.
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (rc != 0 && errno == EINTR) {
        // An interrupted connect goes on in the background; wait for its outcome.
        int waited;
        do {
            pollfd pfd{fd, POLLOUT, 0};
            waited = ::poll(&pfd, 1, -1);
        } while (waited < 0 && errno == EINTR);
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (waited > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) {
            rc = 0;
        } else {
            errno = soError != 0 ? soError : errno;
        }
    }
    if (rc == 0) {
        return 0;
    }
    const int err = errno;
    networklib_detail::CloseSocketFd(fd);
    sock.SetHandle(MY_INVALID_HANDLE);
    errno = err;  // LastError tells why the connect failed
    return -1;
}
