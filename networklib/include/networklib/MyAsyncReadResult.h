// The record of one asynchronous read into a message block.
#pragma once

#include "networklib/MyAsyncResult.h"
#include "networklib/MyOS.h"

class CMyAsyncReadResult : public CMyAsyncResult {
public:
    CMyAsyncReadResult(CMyAsyncHandler* handler, CMyMessageBlock& block, int bytesToRead)
        : CMyAsyncResult(handler, block), m_nBytesToRead(bytesToRead) {}

    // Stores the outcome, advances the block's write position by the bytes read
    // and calls the handler's HandleReadStream.
    void Complete(int bytesTransferred, int success, void* completionKey, uint32_t error) override;

    int GetBytesToRead() const { return m_nBytesToRead; }
    CMyMessageBlock& GetMsgBlock() const { return m_MsgBlock; }
    // The handler's handle; MY_INVALID_HANDLE without a handler.
    MY_HANDLE GetHandle() const;

private:
    int32_t m_nBytesToRead;
};
