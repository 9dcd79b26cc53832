// The receiver of asynchronous completions: a connection derives from it.
#pragma once

#include "networklib/MyOS.h"

class CMyProactor;
class CMyAsyncReadResult;

class CMyAsyncHandler {
public:
    CMyAsyncHandler() = default;
    explicit CMyAsyncHandler(CMyProactor* proactor) : m_pProactor(proactor) {}
    virtual ~CMyAsyncHandler() = default;

    // A read finished (successfully or not); called on a proactor thread. The
    // result and its block stay valid until this returns.
    virtual void HandleReadStream(CMyAsyncReadResult* result);
    virtual void HandleAccept();
    virtual void HandleTransmitFile();
    virtual void HandleClose();
    // The handle reads are issued on; MY_INVALID_HANDLE here.
    virtual MY_HANDLE GetHandle();

    void SetProactor(CMyProactor* proactor) { m_pProactor = proactor; }
    CMyProactor* GetProactor() const { return m_pProactor; }

protected:
    CMyProactor* m_pProactor = nullptr;
};
