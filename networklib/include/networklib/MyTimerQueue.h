// Periodic timers on one thread of their own.
//
// Each timer calls its handler's HandleTimeout(arg) whenever more than its
// interval has passed since it last fired (the first time: since the moment of
// adding plus the first delay). A timer that fell behind fires once and restarts
// from then on; there are no catch-up bursts. Handlers run on the timer thread
// with the queue's mutex held, so once DelTimer has returned, that timer's
// handler is not running and will not be called again.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "networklib/MyEventHandler.h"
#include "networklib/MyMutex.h"

class CMyTimerQueue {
public:
    CMyTimerQueue() = default;
    // Closes (and waits for the thread unless called on it), then drops every
    // timer; handlers are not touched.
    ~CMyTimerQueue();
    CMyTimerQueue(const CMyTimerQueue&) = delete;
    CMyTimerQueue& operator=(const CMyTimerQueue&) = delete;

    // Starts the timer thread (128 KiB of stack). 0; -1 when the thread cannot be
    // started or one is running already.
    int Open();
    // Stops the timer thread: no handler is called after Close returns. Called
    // from a handler, it only asks the thread to end after the current round. 0.
    int Close();

    // A timer calling handler->HandleTimeout(arg), first after more than
    // firstDelayMs + intervalMs, then every intervalMs. Its id (0, 1, 2, ...), or
    // -3 for a null handler or a negative interval.
    int AddTimer(CMyEventHandler* handler, void* arg, int firstDelayMs, int intervalMs);
    // Removes that timer if it exists (a handler may remove its own); 0.
    int DelTimer(int id);

private:
    struct TimerEntry {
        int32_t id;
        int32_t interval;   // ms
        int64_t lastTime;   // ms since 1970: last firing, or adding + first delay
        void* arg;
        CMyEventHandler* handler;  // not owned
    };

    // -1 without timers; else the least (last time + interval - now) in ms,
    // 0 or below (never -1) when a timer is due.
    int GetEarliestTime();
    // -1 without timers; else fires every due timer in id order; 0.
    int WakeUp();
    static uint32_t TimerThread(void* queue);
    void ThreadBody();
    static int64_t NowMs();
    bool OnTimerThread() const;

    std::map<int32_t, TimerEntry> m_Timers;  // ordered by id
    CMyMutex m_Mutex;
    int32_t m_nNextId = 0;
    std::atomic<bool> m_bRunning{false};

    // The thread's wait ends early for Close and for a new timer.
    std::mutex m_WakeLock;
    std::condition_variable m_WakeCond;
    bool m_bWakePending = false;

    // Open and Close from several threads at once stay in step; never taken on
    // the timer thread.
    std::mutex m_StateLock;
    pthread_t m_Thread{};
    bool m_bHaveThread = false;  // joinable thread not collected yet
};
