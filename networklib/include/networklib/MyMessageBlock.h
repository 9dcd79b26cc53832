// A byte buffer with a read and a write position, the unit of data between the
// network threads and their workers.
//
// One owner at a time, no reference count: the owner ends a block (and the
// continuation chain hanging from it) with Release, so blocks live on the heap.
#pragma once

#include <cstdint>

class CMyMessageQueue;

class CMyMessageBlock {
public:
    // A zero-filled buffer of size bytes; throws int -1 for a negative size or
    // when the buffer cannot be had.
    explicit CMyMessageBlock(int size);
    // Frees the buffer and clears the links; the continuation chain is left alone.
    virtual ~CMyMessageBlock();
    CMyMessageBlock(const CMyMessageBlock&) = delete;
    CMyMessageBlock& operator=(const CMyMessageBlock&) = delete;

    char* GetBase() { return m_pBase; }
    int Size() const { return m_nSize; }
    int Length() const { return m_nWrOffset - m_nRdOffset; }  // bytes written, not yet read
    int Space() const { return m_nSize - m_nWrOffset; }       // room left for writing

    char* WritePtr() { return m_pBase + m_nWrOffset; }
    // Moves the write position by n. -1 (nothing moves) when it would leave
    // [read position, Size], else 0.
    int WritePtr(int n);
    const char* ReadPtr() const { return m_pBase + m_nRdOffset; }
    // Moves the read position by n. -1 (nothing moves) when it would leave
    // [0, write position], else 0.
    int ReadPtr(int n);
    // Both positions back to 0; the bytes stay.
    void Reset();
    // Appends length bytes at the write position. -1 (nothing written) when they do
    // not fit in Space, length is negative, or data is null with length > 0; else 0.
    int Copy(const void* data, int length);

    CMyMessageBlock* GetContinue() const { return m_pContinue; }
    void SetContinue(CMyMessageBlock* block) { m_pContinue = block; }

    // Destroys every block of the continuation chain, then this one; 0.
    int Release();

private:
    friend class CMyMessageQueue;

    CMyMessageBlock* GetPrev() const { return m_pPrev; }
    void SetPrev(CMyMessageBlock* block) { m_pPrev = block; }
    CMyMessageBlock* GetNext() const { return m_pNext; }
    void SetNext(CMyMessageBlock* block) { m_pNext = block; }

    char* m_pBase;
    int32_t m_nSize;
    int32_t m_nWrOffset = 0;
    int32_t m_nRdOffset = 0;
    CMyMessageBlock* m_pContinue = nullptr;
    // Queue links, only the queue touches them.
    CMyMessageBlock* m_pPrev = nullptr;
    CMyMessageBlock* m_pNext = nullptr;
};
