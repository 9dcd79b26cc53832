// The record of one asynchronous operation, from issue to completion.
#pragma once

#include <cstdint>

class CMyAsyncHandler;
class CMyMessageBlock;

// The layout of the system's overlapped-I/O record the operations start with.
// Nothing fills it on this platform; it stays zero.
struct MY_OVERLAPPED {
    uintptr_t Internal = 0;
    uintptr_t InternalHigh = 0;
    uint32_t Offset = 0;
    uint32_t OffsetHigh = 0;
    void* hEvent = nullptr;
};

class CMyAsyncResult : public MY_OVERLAPPED {
public:
    virtual ~CMyAsyncResult() = default;
    CMyAsyncResult(const CMyAsyncResult&) = delete;
    CMyAsyncResult& operator=(const CMyAsyncResult&) = delete;

    // Records the outcome and notifies the handler; the proactor calls it once.
    // success is non-zero when the operation succeeded; error is an errno value.
    virtual void Complete(int bytesTransferred, int success, void* completionKey, uint32_t error) = 0;

    uint32_t GetError() const { return m_nError; }
    void SetError(uint32_t error) { m_nError = error; }
    int GetBytesTransferred() const { return m_nBytesTransferred; }
    int GetSuccess() const { return m_nSuccess; }
    void* GetCompletionKey() const { return m_pCompletionKey; }
    CMyAsyncHandler* GetHandler() const { return m_pHandler; }
    // The block the data goes to; the result does not own it.
    CMyMessageBlock& GetMessageBlock() const { return m_MsgBlock; }

protected:
    CMyAsyncResult(CMyAsyncHandler* handler, CMyMessageBlock& block) : m_pHandler(handler), m_MsgBlock(block) {}

    uint32_t m_nError = 0;
    int32_t m_nBytesTransferred = 0;
    int32_t m_nSuccess = 0;
    void* m_pCompletionKey = nullptr;
    CMyAsyncHandler* m_pHandler;
    CMyMessageBlock& m_MsgBlock;
};

// Interface types of operations this framework never issues.
class CMyAsyncAcceptResult : public CMyAsyncResult {
protected:
    using CMyAsyncResult::CMyAsyncResult;
};

class CMyAsyncTransmitFileResult : public CMyAsyncResult {
protected:
    using CMyAsyncResult::CMyAsyncResult;
};
