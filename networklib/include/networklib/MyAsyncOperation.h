// Binds a handler's handle to a proactor for asynchronous operations.
#pragma once

#include <atomic>

#include "networklib/MyAsyncHandler.h"
#include "networklib/MyProactor.h"

class CMyAsyncOperation {
public:
    CMyAsyncOperation() = default;
    virtual ~CMyAsyncOperation() = default;
    CMyAsyncOperation(const CMyAsyncOperation&) = delete;
    CMyAsyncOperation& operator=(const CMyAsyncOperation&) = delete;

    // -3 for a null handler or proactor. Otherwise keeps both and associates the
    // handler's handle with the proactor: 0 when associated or already
    // associated, -1 otherwise. Opening again after Close allows reads again.
    int Open(CMyAsyncHandler* handler, void* key, CMyProactor* proactor);
    // Cancels the read outstanding on the handler's handle: it completes once,
    // with success 0 and ECANCELED (a read whose data is already being taken
    // completes with that data instead). No read can be issued through this
    // operation until it is opened again. 0.
    int Close();

    CMyProactor* GetProactor() const { return m_pProactor; }
    CMyAsyncHandler* GetHandler() const { return m_pHandler; }

protected:
    CMyProactor* m_pProactor = nullptr;
    CMyAsyncHandler* m_pHandler = nullptr;
    // Set by Close, cleared by Open; read by the proactor under its lock.
    std::atomic<bool> m_bClosed{false};
};
