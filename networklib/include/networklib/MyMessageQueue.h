// Bounded, blocking, doubly linked queue of message blocks.
//
// The bound is in bytes of block capacity (Size, not Length), so a queue bounds
// memory rather than messages. Waits for room or for a block last at most 1000 ms
// each and then re-check, so a lost wake-up costs at most one wait; Close wakes
// every waiter, which then returns -1.
#pragma once

#include <atomic>
#include <cstdint>

#include "networklib/MyCondition.h"
#include "networklib/MyMessageBlock.h"
#include "networklib/MyMutex.h"

class CMyMessageQueue {
public:
    static constexpr int kDefaultLimit = 16384;

    CMyMessageQueue();  // throws int -1 when a condition cannot be created
    // Releases the blocks still queued (with their continuation chains).
    ~CMyMessageQueue();
    CMyMessageQueue(const CMyMessageQueue&) = delete;
    CMyMessageQueue& operator=(const CMyMessageQueue&) = delete;

    // Sets the byte limit; 0, or -3 (nothing changes) for a negative limit. Does
    // not reopen a closed queue.
    int Open(int limit);
    void SetQueueSize(int limit);  // as Open, without a result

    // Insert at the end or the front, waiting while the block's Size does not fit
    // under the limit. The number of queued blocks afterwards, or -1 for a null
    // block, a block already linked into this queue, or a queue closed while room
    // was needed.
    int EnqueueTail(CMyMessageBlock* block);
    int EnqueueHead(CMyMessageBlock* block);
    // As EnqueueTail, but never waits: -2 (nothing changes) when the block
    // does not fit now. For the queue's own consumer thread, which would wait
    // for room only it can make.
    int TryEnqueueTail(CMyMessageBlock* block);
    // Take the first or last block, waiting while the queue is empty. The number
    // of blocks still queued (0: the last one was taken), or -1 (block = null)
    // when the queue is closed and empty.
    int DequeueHead(CMyMessageBlock*& block);
    int DequeueTail(CMyMessageBlock*& block);

    // Wakes every waiter (they return -1) and releases every queued block with its
    // chain; the queue is then empty and stays closed. 0.
    int Close();

    // Queued bytes above the default limit of 16384, whatever limit is set.
    bool IsFull();
    bool IsEmpty();
    int MessageCount();
    // True when a block of that Size would be queued now without a wait.
    bool HasRoomFor(int64_t size);

private:
    enum class End { Head, Tail };
    int Enqueue(CMyMessageBlock* block, End end, bool mayWait = true);
    int Dequeue(CMyMessageBlock*& block, End end);
    // Walks the list and sums Size of every queued block; caller holds the mutex.
    int GetTotalSize() const;

    int32_t m_nQueuedBytes = 0;
    int32_t m_nCount = 0;
    CMyMessageBlock* m_pHead = nullptr;
    CMyMessageBlock* m_pTail = nullptr;
    CMyMutex m_Mutex;
    CMyCondition m_NotFull;
    CMyCondition m_NotEmpty;
    int32_t m_nLimit = kDefaultLimit;
    // Written by Close without the mutex, read by waiters after each wait.
    std::atomic<bool> m_bOpen{true};
};
