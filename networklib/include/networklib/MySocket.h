// A socket handle with the option and mode calls every socket shares.
#pragma once

#include "networklib/MyOS.h"

// Holds a socket handle, MY_INVALID_HANDLE while closed. The destructor leaves
// the socket open: whoever opened it closes it with Close.
class CMySocket {
public:
    virtual ~CMySocket() = default;
    CMySocket(const CMySocket&) = delete;
    CMySocket& operator=(const CMySocket&) = delete;

    // Creates a socket (protocol 0) and sets SO_REUSEADDR to 1 when reuse is
    // non-zero, else 0. -1 when no socket can be created, otherwise the option
    // call's result (0, or -1 with the socket left open).
    int Open(int family, int type, int reuse);

    MY_HANDLE GetHandle() const { return m_hSocket; }
    // Replaces the handle; the previous one is not closed.
    void SetHandle(MY_HANDLE handle) { m_hSocket = handle; }

    // getsockopt / setsockopt: -1 while closed or for a null value, else the
    // system's result. length is in/out for GetOption.
    int GetOption(int level, int option, void* value, int* length) const;
    int SetOption(int level, int option, const void* value, int length) const;

    // Non-blocking mode when value is non-zero, blocking when 0. 0, or -1.
    int Enable(int value) const;

    // Shuts both directions down and closes an open socket, then holds
    // MY_INVALID_HANDLE. An asynchronous read still pending on it completes with
    // a failure (ECANCELED) instead of being lost. 0, or -1 when the close failed.
    int Close();

protected:
    CMySocket() = default;

    MY_HANDLE m_hSocket = MY_INVALID_HANDLE;
};
