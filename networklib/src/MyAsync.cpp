// The asynchronous-read classes around CMyProactor.
#include <cerrno>
#include <new>

#include "ProactorPort.h"
#include "SocketHandle.h"
#include "networklib/MyAsyncHandler.h"
#include "networklib/MyAsyncOperation.h"
#include "networklib/MyAsyncReadResult.h"
#include "networklib/MyAsyncReadStreamDelegate.h"
#include "networklib/MyMessageBlock.h"

// The base callbacks do nothing, so a handler overrides only the ones it uses.
void CMyAsyncHandler::HandleReadStream(CMyAsyncReadResult* /*result*/) {}
void CMyAsyncHandler::HandleAccept() {}
void CMyAsyncHandler::HandleTransmitFile() {}
void CMyAsyncHandler::HandleClose() {}
MY_HANDLE CMyAsyncHandler::GetHandle() { return MY_INVALID_HANDLE; }

// Stores the outcome. For a positive count it moves the message block's write pointer past the
// received bytes before calling the handler, so HandleReadStream finds them in the block; a count
// of 0 or less leaves the block as it was.
void CMyAsyncReadResult::Complete(int bytesTransferred, int success, void* completionKey, uint32_t error) {
    m_nSuccess = success;
    m_pCompletionKey = completionKey;
    m_nError = error;
    m_nBytesTransferred = bytesTransferred;
    if (bytesTransferred > 0) {
        m_MsgBlock.WritePtr(bytesTransferred);
    }
    if (m_pHandler != nullptr) {
        m_pHandler->HandleReadStream(this);
    }
}

MY_HANDLE CMyAsyncReadResult::GetHandle() const {
    return m_pHandler != nullptr ? m_pHandler->GetHandle() : MY_INVALID_HANDLE;
}

// Returns -3 for a null handler or proactor. Otherwise it clears the closed flag, so a closed
// operation can be opened again, and returns what RegisterHandle returns.
int CMyAsyncOperation::Open(CMyAsyncHandler* handler, void* key, CMyProactor* proactor) {
    if (handler == nullptr || proactor == nullptr) {
        return -3;
    }
    m_pHandler = handler;
    m_pProactor = proactor;
    m_bClosed.store(false);
    return proactor->RegisterHandle(handler->GetHandle(), key);
}

// Returns 0 in every case, also when Open never set a handler.
int CMyAsyncOperation::Close() {
    if (m_pHandler == nullptr) {
        return 0;
    }
    const int fd = networklib_detail::HandleToFd(m_pHandler->GetHandle());
    auto port = m_pProactor != nullptr ? m_pProactor->GetPort() : nullptr;
    if (port) {
        // The flag is set under the port's lock, so a read issued concurrently is
        // either refused or already armed and cancelled here.
        port->CancelReads(fd, false, &m_bClosed);
    } else {
        m_bClosed.store(true);
    }
    return 0;
}

int CMyAsyncReadStreamDelegate::ReadStream(CMyMessageBlock& block, int bytes) {
    if (m_pHandler == nullptr || m_pProactor == nullptr) {
        return -1;
    }
    // Reads at most the block's free space: asking for 4096 bytes with 100 free reads up to 100.
    // Returns -1 when nothing fits or when bytes <= 0.
    const int n = bytes < block.Space() ? bytes : block.Space();
    if (n <= 0) {
        return -1;
    }
    auto* result = new (std::nothrow) CMyAsyncReadResult(m_pHandler, block, n);
    if (result == nullptr) {
        return -1;
    }
    // The result is freed here only when starting the read fails.
    if (ReadData(result) != 0) {
        delete result;
        return -1;
    }
    return 0;
}

int CMyAsyncReadStreamDelegate::ReadData(CMyAsyncReadResult* result) {
    const int fd = networklib_detail::HandleToFd(result->GetHandle());
    auto port = m_pProactor != nullptr ? m_pProactor->GetPort() : nullptr;
    if (fd < 0 || !port) {
        return -1;
    }
    // The count must lie in 1 .. the block's free space when the read starts. The closed flag is
    // passed along so the port can refuse the read after Close.
    if (result->GetBytesToRead() <= 0 || result->GetBytesToRead() > result->GetMsgBlock().Space()) {
        return -1;
    }
    return port->StartRead(fd, result, &m_bClosed);
}
