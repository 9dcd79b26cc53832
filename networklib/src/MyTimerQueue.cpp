#include "networklib/MyTimerQueue.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "ThreadStart.h"
#include "networklib/MyOS.h"
#include "platform/DebugSink.h"
#include "platform/Window.h"

namespace {

constexpr unsigned kTimerStackSize = 131072;
// With no timers the thread still looks at its state at least this often.
constexpr int kIdleWaitMs = 1000;

// The queue whose timer thread this is, so that a handler's Close or Open can
// tell without taking any lock.
thread_local const CMyTimerQueue* t_pOwnQueue = nullptr;

}  // namespace

CMyTimerQueue::~CMyTimerQueue() {
    Close();
    CMyGuard guard(m_Mutex);
    guard.Lock();
    m_Timers.clear();
}

int64_t CMyTimerQueue::NowMs() {
    return MY_OS::GetTimeOfDay().GetMilliSec();
}

bool CMyTimerQueue::OnTimerThread() const {
    return t_pOwnQueue == this;
}

int CMyTimerQueue::Open() {
    if (OnTimerThread()) {
        return -1;  // a handler's thread cannot wait for itself to end
    }
    std::lock_guard<std::mutex> state(m_StateLock);
    if (m_bHaveThread) {
        if (m_bRunning.load()) {
            return -1;
        }
        // Closed from its own handler earlier: that thread is on its way out.
        pthread_join(m_Thread, nullptr);
        m_bHaveThread = false;
    }
    // Set before the thread starts, so that a Close right after Open is not lost.
    m_bRunning.store(true);
    {
        std::lock_guard<std::mutex> lock(m_WakeLock);
        m_bWakePending = false;
    }
    pthread_t thread{};
    if (networklib_detail::StartThread(kTimerStackSize, &CMyTimerQueue::TimerThread, this, false, &thread) != 0) {
        m_bRunning.store(false);
        return -1;
    }
    m_Thread = thread;
    m_bHaveThread = true;
    return 0;
}

int CMyTimerQueue::Close() {
    if (OnTimerThread()) {
        // From a handler: the thread ends after this round.
        m_bRunning.store(false);
        return 0;
    }
    // Under the state lock, so that a concurrent Open either comes first (and
    // its thread is stopped here) or after the old thread is gone.
    std::lock_guard<std::mutex> state(m_StateLock);
    m_bRunning.store(false);
    {
        std::lock_guard<std::mutex> lock(m_WakeLock);
        m_bWakePending = true;
    }
    m_WakeCond.notify_all();
    if (m_bHaveThread) {
        pthread_join(m_Thread, nullptr);
        m_bHaveThread = false;
    }
    return 0;
}

int CMyTimerQueue::AddTimer(CMyEventHandler* handler, void* arg, int firstDelayMs, int intervalMs) {
    if (handler == nullptr || intervalMs < 0) {
        return -3;
    }
    int id;
    {
        CMyGuard guard(m_Mutex);
        guard.Lock();
        id = m_nNextId;
        // Ids stay unique even after 2^31 additions.
        do {
            m_nNextId = m_nNextId == INT32_MAX ? 0 : m_nNextId + 1;
        } while (m_Timers.count(m_nNextId) != 0);
        m_Timers[id] = TimerEntry{id, intervalMs, NowMs() + firstDelayMs, arg, handler};
    }
    // The thread may be waiting for a later timer than this one.
    {
        std::lock_guard<std::mutex> lock(m_WakeLock);
        m_bWakePending = true;
    }
    m_WakeCond.notify_all();
    return id;
}

int CMyTimerQueue::DelTimer(int id) {
    CMyGuard guard(m_Mutex);
    guard.Lock();
    m_Timers.erase(id);
    return 0;
}

int CMyTimerQueue::GetEarliestTime() {
    CMyGuard guard(m_Mutex);
    guard.Lock();
    if (m_Timers.empty()) {
        return -1;
    }
    const int64_t now = NowMs();
    int64_t earliest = INT64_MAX;
    for (const auto& [id, timer] : m_Timers) {
        earliest = std::min(earliest, timer.lastTime + timer.interval - now);
    }
    // -1 means "no timers"; a timer overdue by exactly 1 ms reads -2 instead.
    return earliest == -1 ? -2 : static_cast<int>(std::clamp<int64_t>(earliest, INT_MIN, INT_MAX));
}

int CMyTimerQueue::WakeUp() {
    CMyGuard guard(m_Mutex);
    guard.Lock();
    if (m_Timers.empty()) {
        return -1;
    }
    const int64_t now = NowMs();
    auto it = m_Timers.begin();
    while (it != m_Timers.end()) {
        const TimerEntry timer = it->second;
        if (now <= timer.lastTime + timer.interval) {
            ++it;
            continue;
        }
        // The handler may add or remove timers, itself included, so the place in
        // the map is found again by id afterwards.
        timer.handler->HandleTimeout(timer.arg);
        auto self = m_Timers.find(timer.id);
        if (self != m_Timers.end()) {
            self->second.lastTime = now;
        }
        it = m_Timers.upper_bound(timer.id);
    }
    return 0;
}

uint32_t CMyTimerQueue::TimerThread(void* queue) {
    static_cast<CMyTimerQueue*>(queue)->ThreadBody();
    return 0;
}

void CMyTimerQueue::ThreadBody() {
    t_pOwnQueue = this;
    const unsigned tid = platform::GetCurrentThreadId();
    platform::DebugPrintfA("qlixtimerqueue thread=%d intruct started.\n", static_cast<int>(tid));
    while (m_bRunning.load()) {
        const int t = GetEarliestTime();
        // A timer fires only once now is past its time, so a timer exactly on
        // time still needs one more millisecond.
        const int waitMs = t == -1 ? kIdleWaitMs : (t < 0 ? 0 : (t == INT_MAX ? t : t + 1));
        if (waitMs > 0) {
            std::unique_lock<std::mutex> lock(m_WakeLock);
            m_WakeCond.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_bWakePending; });
            m_bWakePending = false;
        }
        if (!m_bRunning.load()) {
            break;  // closed while waiting: nothing more fires
        }
        WakeUp();
    }
    platform::DebugPrintfA("qlixtimerqueue thread=%d intruct ended.\n", static_cast<int>(tid));
    t_pOwnQueue = nullptr;
}
