// A connected stream (TCP) socket.
#pragma once

#include "networklib/MySocket.h"

class CMyStreamSock : public CMySocket {
public:
    CMyStreamSock() = default;

    // One system send or receive with the given flags: bytes, 0 for an orderly
    // close (Recv), -1 on error (MY_OS::LastError tells which). Sending never
    // raises SIGPIPE. Null buffers with a positive length and negative lengths
    // give -1 (EINVAL).
    int Send(const char* data, int length, int flags) const;
    int Recv(char* buffer, int length, int flags) const;
};
