// Condition with a bounded wait, over a manual-reset event.
//
// Wait releases the caller's mutex, clears the event and waits for it at most
// 1000 ms. A Signal between the release and the clearing is lost; the bound keeps
// such a waiter going, so callers wait in a loop that re-checks their own state.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>

#include "networklib/MyMutex.h"

class CMyCondition {
public:
    explicit CMyCondition(CMyMutex& mutex);  // throws int -1 when the event cannot be created
    ~CMyCondition();
    CMyCondition(const CMyCondition&) = delete;
    CMyCondition& operator=(const CMyCondition&) = delete;

    // Caller holds the mutex. 0 when woken, -5 after 1000 ms (mutex held again in
    // both cases), -1 when the event fails (the mutex is then left released).
    int Wait();
    // As Wait, bounded by tv instead; 0 when woken or timed out, -1 on failure.
    int TimeWait(const timeval& tv);
    // Sets the event: current waiters wake; it stays set until the next Wait clears it.
    int Signal();
    // Pulses the event: current waiters wake; it is left cleared.
    int Broadcast();

private:
    // 0 woken, -5 timed out, -1 failure.
    int WaitEvent(int64_t timeoutUsec);
    int WaitBounded(int64_t timeoutUsec, int timeoutResult);

    // The event: set flag plus a pulse generation, under its own lock.
    pthread_mutex_t m_EventLock;
    pthread_cond_t m_EventCond;
    bool m_bSet = false;
    uint64_t m_nGeneration = 0;
    CMyMutex& m_Mutex;
};
