/*
 * Keeps a byte-bounded, doubly linked queue of message blocks under one mutex, with two
 * conditions, NotFull and NotEmpty, built on it. Enqueue waits while the block's Size would push
 * the queued bytes past m_nLimit, links the block at the head or tail, then signals NotEmpty.
 * Dequeue waits for a block, unlinks it from the chosen end and signals NotFull. Close marks the
 * queue shut, wakes every waiter and releases all queued chains, and woken waiters then fail with
 * -1. Results are the count after the operation, -1 on failure, -2 when a non-waiting add finds no
 * room, or -3 for a negative limit.
 */
#include "networklib/MyMessageQueue.h"

CMyMessageQueue::CMyMessageQueue() : m_NotFull(m_Mutex), m_NotEmpty(m_Mutex) {}

CMyMessageQueue::~CMyMessageQueue() {
    // The queue owns what it holds; nobody else can reach these blocks any more.
    CMyMessageBlock* block = m_pHead;
    m_pHead = m_pTail = nullptr;
    while (block != nullptr) {
        CMyMessageBlock* next = block->GetNext();
        block->SetPrev(nullptr);
        block->SetNext(nullptr);
        block->Release();
        block = next;
    }
}

// The limit is in bytes; with 0 only zero-size blocks fit, since 0 < 0 + 0 is false.
int CMyMessageQueue::Open(int limit) {
    if (limit < 0) {
        return -3;
    }
    CMyGuard guard(m_Mutex);
    guard.Lock();
    m_nLimit = limit;
    return 0;
}

// Drops Open's result, so a negative limit is ignored without notice.
void CMyMessageQueue::SetQueueSize(int limit) {
    Open(limit);
}

int CMyMessageQueue::EnqueueTail(CMyMessageBlock* block) {
    return Enqueue(block, End::Tail);
}

int CMyMessageQueue::TryEnqueueTail(CMyMessageBlock* block) {
    return Enqueue(block, End::Tail, false);
}

int CMyMessageQueue::EnqueueHead(CMyMessageBlock* block) {
    return Enqueue(block, End::Head);
}

int CMyMessageQueue::DequeueHead(CMyMessageBlock*& block) {
    return Dequeue(block, End::Head);
}

int CMyMessageQueue::DequeueTail(CMyMessageBlock*& block) {
    return Dequeue(block, End::Tail);
}

int CMyMessageQueue::Enqueue(CMyMessageBlock* block, End end, bool mayWait) {
    if (block == nullptr) {
        return -1;
    }
    int count;
    {
        CMyGuard guard(m_Mutex);
        guard.Lock();
        // Linking a block twice would tie the list into a loop.
        if (block->GetPrev() != nullptr || block->GetNext() != nullptr || block == m_pHead) {
            return -1;
        }
        // Widened to 64 bits so size plus queued bytes cannot overflow; with a limit of 100, 80
        // queued and a size of 30, 100 < 110 and the call waits.
        const int64_t size = block->Size();
        // A closed queue never starts a wait, and a wait that ends on a closed
        // queue fails even if Close has just made room.
        while (int64_t{m_nLimit} < size + m_nQueuedBytes) {
            if (!m_bOpen.load()) {
                return -1;
            }
            if (!mayWait) {
                return -2;
            }
            // 0 woken, -5 a quiet second: either way the mutex is held again.
            // -1 leaves the mutex released.
            const int rc = m_NotFull.Wait();
            if (rc == -1) {
                m_Mutex.Lock();  // a failed wait leaves it released; the guard lets go of it
                return -1;
            }
            if (!m_bOpen.load()) {
                return -1;
            }
        }
        if (end == End::Tail) {
            block->SetPrev(m_pTail);
            block->SetNext(nullptr);
            if (m_pTail != nullptr) {
                m_pTail->SetNext(block);
            } else {
                m_pHead = block;
            }
            m_pTail = block;
        } else {
            block->SetNext(m_pHead);
            block->SetPrev(nullptr);
            if (m_pHead != nullptr) {
                m_pHead->SetPrev(block);
            } else {
                m_pTail = block;
            }
            m_pHead = block;
        }
        m_nQueuedBytes += static_cast<int32_t>(size);
        count = ++m_nCount;
    }
    // Signalled after the guard is gone, so a woken reader need not block at once on the mutex.
    m_NotEmpty.Signal();
    return count;
}

int CMyMessageQueue::Dequeue(CMyMessageBlock*& block, End end) {
    block = nullptr;
    int count;
    {
        CMyGuard guard(m_Mutex);
        guard.Lock();
        while (m_nCount == 0) {
            if (!m_bOpen.load()) {
                return -1;
            }
            if (m_NotEmpty.Wait() == -1) {
                m_Mutex.Lock();
                return -1;
            }
            if (!m_bOpen.load()) {
                return -1;
            }
        }
        CMyMessageBlock* taken;
        // A count above zero means the head is not null, so equal ends mean exactly one block.
        if (m_pHead == m_pTail) {
            taken = m_pHead;
            m_pHead = m_pTail = nullptr;
        } else if (end == End::Head) {
            taken = m_pHead;
            m_pHead = taken->GetNext();
            m_pHead->SetPrev(nullptr);
        } else {
            taken = m_pTail;
            m_pTail = taken->GetPrev();
            m_pTail->SetNext(nullptr);
        }
        taken->SetPrev(nullptr);
        taken->SetNext(nullptr);
        --m_nCount;
        m_nQueuedBytes -= taken->Size();
        count = m_nCount;
        block = taken;
    }
    m_NotFull.Signal();
    return count;
}

int CMyMessageQueue::Close() {
    // Stored before the broadcast, so every waiter that wakes and rechecks sees the queue closed.
    m_bOpen.store(false);
    CMyMessageBlock* list;
    {
        CMyGuard guard(m_Mutex);
        guard.Lock();
        m_NotFull.Broadcast();
        m_NotEmpty.Broadcast();
        list = m_pHead;
        m_pHead = m_pTail = nullptr;
        m_nCount = 0;
        m_nQueuedBytes = 0;
    }
    // Whole chains go: destroying only the queued block would lose its
    // continuations. Released outside the lock, since a derived block's destructor
    // may do anything.
    while (list != nullptr) {
        CMyMessageBlock* next = list->GetNext();
        list->SetPrev(nullptr);
        list->SetNext(nullptr);
        list->Release();
        list = next;
    }
    return 0;
}

bool CMyMessageQueue::IsFull() {
    CMyGuard guard(m_Mutex);
    guard.Lock();
    return m_nQueuedBytes > kDefaultLimit;
}

bool CMyMessageQueue::HasRoomFor(int64_t size) {
    CMyGuard guard(m_Mutex);
    guard.Lock();
    return m_bOpen.load() && int64_t{m_nLimit} >= size + m_nQueuedBytes;
}

bool CMyMessageQueue::IsEmpty() {
    CMyGuard guard(m_Mutex);
    guard.Lock();
    return m_nCount < 1;
}

int CMyMessageQueue::MessageCount() {
    CMyGuard guard(m_Mutex);
    guard.Lock();
    return m_nCount;
}

int CMyMessageQueue::GetTotalSize() const {
    int64_t total = 0;
    for (const CMyMessageBlock* block = m_pHead; block != nullptr; block = block->GetNext()) {
        total += block->Size();
    }
    return static_cast<int32_t>(total);
}
