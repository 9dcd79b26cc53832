// Blocking connect of a stream socket to an IPv4 server.
#pragma once

#include <cstdint>

#include "networklib/MyStreamSock.h"

class CMyConnector {
public:
    // Dotted IPv4 text. A null text gives -1 and leaves the socket object alone;
    // text that is not an address becomes 255.255.255.255 (and fails to connect).
    int Connect(CMyStreamSock& sock, const char* address, uint16_t port);
    // Address and port in host byte order. Creates a new IPv4 stream socket in
    // sock (an earlier handle is overwritten, not closed), sets SO_REUSEADDR and
    // connects, blocking, under the system's own connect time-out. 0 when
    // connected; -1 when the socket cannot be created or the connect fails (then
    // the socket is closed and sock holds MY_INVALID_HANDLE); the option call's
    // result when setting SO_REUSEADDR fails (the socket stays open).
    int Connect(CMyStreamSock& sock, uint32_t address, uint16_t port);
};
