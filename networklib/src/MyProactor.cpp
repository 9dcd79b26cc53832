/*
 * Runs completions from a shared ProactorPort. Handles are associated with the port, HandleEvents
 * takes one completion and dispatches it, and DispatchIO completes the result and deletes it. The
 * port pointer sits under m_PortLock, and each caller works on its own shared_ptr copy, so Close
 * can detach the port while other threads still use it.
 */
#include "networklib/MyProactor.h"

#include "ProactorPort.h"
#include "SocketHandle.h"
#include "networklib/MyAsyncReadResult.h"

CMyProactor::CMyProactor(int concurrency) : m_nConcurrency(concurrency) {
    m_pPort = networklib_detail::ProactorPort::Create();
    if (!m_pPort) {
        throw -1;
    }
}

CMyProactor::~CMyProactor() { Close(); }

std::shared_ptr<networklib_detail::ProactorPort> CMyProactor::GetPort() const {
    std::lock_guard<std::mutex> guard(m_PortLock);
    return m_pPort;
}

int CMyProactor::Open(int /*unused*/) {
    std::lock_guard<std::mutex> guard(m_PortLock);
    if (m_pPort) {
        return 0;  // keeping it keeps the handles associated with it
    }
    m_pPort = networklib_detail::ProactorPort::Create();
    return m_pPort ? 0 : -1;
}

int CMyProactor::RegisterHandle(MY_HANDLE handle, void* /*key*/) {
    auto port = GetPort();
    if (!port) {
        return -1;
    }
    return port->Associate(networklib_detail::HandleToFd(handle));
}

int CMyProactor::HandleEvents() {
    auto port = GetPort();
    if (!port) {
        return -1;
    }
    networklib_detail::Completion completion;
    const int rc = port->Take(&completion);
    // Take's non-positive results pass through unchanged; only a positive one fills the
    // completion.
    if (rc <= 0) {
        return rc;
    }
    // Queued results (cancels) carry their error in the result itself.
    const uint32_t stored = completion.result->GetError();
    DispatchIO(completion.result, completion.bytes, nullptr, stored != 0 ? stored : completion.error);
    return 0;
}

int CMyProactor::WakeupallThread() { return 0; }

int CMyProactor::Close() {
    std::shared_ptr<networklib_detail::ProactorPort> port;
    {
        std::lock_guard<std::mutex> guard(m_PortLock);
        port.swap(m_pPort);
    }
    if (!port) {
        return 0;
    }
    // Results still held by the port are deleted without being completed.
    for (CMyAsyncReadResult* result : port->Close()) {
        delete result;
    }
    // The descriptors close when the last waiting thread lets go of the port.
    return 1;
}

void CMyProactor::DispatchIO(CMyAsyncResult* result, int bytes, void* key, uint32_t error) {
    // The success flag is 1 only for error 0; the result is deleted right after, so callers must
    // not touch it again.
    result->Complete(bytes, error == 0 ? 1 : 0, key, error);
    delete result;
}
