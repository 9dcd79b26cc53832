// Base of a worker thread driven by a periodic work call: threadProcess runs on
// the object's own thread and returns the pause in milliseconds before its next
// call (0: call again at once, in bursts; anything above 100 counts as 100).
//
// A derived class stops the thread (StopThread) in its own destructor: once its
// part of the object is gone the thread must no longer call threadProcess.
//
// A thread that does not end within 1500 ms of StopThread is abandoned: it is
// detached and leaves its loop when its current threadProcess call returns,
// without touching the object again. That call itself still runs on the object,
// so a threadProcess that can block must not use the object after its owner has
// given up on it (copy what it needs to locals first).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/Types.h"

class CThreadRoot {
public:
    CThreadRoot();
    virtual ~CThreadRoot();
    CThreadRoot(const CThreadRoot&) = delete;
    CThreadRoot& operator=(const CThreadRoot&) = delete;

    virtual uint32_t threadProcess();

    // Starts the thread unless one runs. 0 on success or when already running,
    // -1 when no thread could be started.
    int StartThread();
    // 0 when no thread was running; non-zero once the thread is stopped (or
    // abandoned after 1500 ms with "terminate thread.\n" in the debug output).
    int StopThread();

    bool IsRunning() const { return m_hThread != nullptr; }
    platform::ThreadId GetThreadId() const { return m_dwThreadId; }

protected:
    bool IsStopping() const { return m_bStopping.load() != 0; }

private:
    struct LoopState;
    static void ThreadLoop(std::shared_ptr<LoopState> state);

    std::shared_ptr<LoopState> m_hThread;  // the running thread; null when idle
    platform::ThreadId m_dwThreadId;
    // Set by the stopping thread, read by the worker in its loop.
    std::atomic<int32_t> m_bStopping;
};
