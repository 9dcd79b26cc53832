// Completion dispatcher for asynchronous socket reads.
//
// A read is issued with CMyAsyncReadStreamDelegate::ReadStream; when it
// finishes, exactly one of the threads waiting in HandleEvents takes its
// completion and calls the handler. Each handle has at most one read
// outstanding, so a handler never runs twice at once for the same handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "networklib/MyOS.h"

class CMyAsyncResult;
class CMyAsyncOperation;
class CMyAsyncReadStreamDelegate;

namespace networklib_detail {
class ProactorPort;
}

class CMyProactor {
public:
    // Creates the port; throws int -1 when it cannot. concurrency is kept for
    // Open; the threads that call HandleEvents are what runs handlers.
    explicit CMyProactor(int concurrency);
    // Closes (see Close). Threads must have left HandleEvents before.
    ~CMyProactor();
    CMyProactor(const CMyProactor&) = delete;
    CMyProactor& operator=(const CMyProactor&) = delete;

    // Creates a port when the proactor has none (after Close); an existing port
    // is kept. 0, or -1 when it cannot be created.
    int Open(int unused);
    // Associates the handle with the port (the key is not used). 0 when
    // associated or already associated, -1 (closed handle, no port, refused).
    int RegisterHandle(MY_HANDLE handle, void* key);
    // Waits without a time limit for one completion and dispatches it to its
    // handler on this thread. 0 after a dispatch or an empty wake-up, -1 when the
    // proactor is closed (at once, or when Close wakes the wait) or the wait fails.
    int HandleEvents();
    // Does nothing; 0.
    int WakeupallThread();
    // Discards every queued completion and every read still outstanding without
    // calling a handler, wakes every thread in HandleEvents (they return -1) and
    // releases the port. Returns once no receive of this proactor is under way.
    // 1 when a port was closed, 0 when there was none.
    int Close();

    int GetConcurrency() const { return m_nConcurrency; }

private:
    friend class CMyAsyncOperation;
    friend class CMyAsyncReadStreamDelegate;

    std::shared_ptr<networklib_detail::ProactorPort> GetPort() const;
    // Calls the result's Complete with (bytes, error == 0, key, error) and
    // destroys the result.
    void DispatchIO(CMyAsyncResult* result, int bytes, void* key, uint32_t error);

    int32_t m_nConcurrency;
    // Threads in HandleEvents hold their own reference, so the port's
    // descriptors outlive every wait on them.
    std::shared_ptr<networklib_detail::ProactorPort> m_pPort;
    mutable std::mutex m_PortLock;
};
