#include "networklib/MyCondition.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr int64_t kWaitUsec = 1000 * 1000;
constexpr int64_t kMaxWaitUsec = int64_t{100} * 365 * 24 * 3600 * 1000 * 1000;  // keeps deadlines finite

timespec DeadlineAfter(int64_t usec) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nsec = now.tv_nsec + (usec % 1000000) * 1000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(usec / 1000000) + static_cast<time_t>(nsec / 1000000000);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
    return deadline;
}

}  // namespace

CMyCondition::CMyCondition(CMyMutex& mutex) : m_Mutex(mutex) {
    if (pthread_mutex_init(&m_EventLock, nullptr) != 0) {
        throw -1;
    }
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        pthread_mutex_destroy(&m_EventLock);
        throw -1;
    }
    // Waits are bounded by elapsed time, not by the wall clock.
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) {
        rc = pthread_cond_init(&m_EventCond, &attr);
    }
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(&m_EventLock);
        throw -1;
    }
}

CMyCondition::~CMyCondition() {
    pthread_cond_destroy(&m_EventCond);
    pthread_mutex_destroy(&m_EventLock);
}

int CMyCondition::Wait() {
    return WaitBounded(kWaitUsec, -5);
}

int CMyCondition::TimeWait(const timeval& tv) {
    int64_t sec = tv.tv_sec > 0 ? static_cast<int64_t>(tv.tv_sec) : 0;
    int64_t usec = tv.tv_usec > 0 ? static_cast<int64_t>(tv.tv_usec) : 0;
    int64_t total = sec > kMaxWaitUsec / 1000000 ? kMaxWaitUsec : sec * 1000000 + usec;
    return WaitBounded(total > kMaxWaitUsec ? kMaxWaitUsec : total, 0);
}

int CMyCondition::WaitBounded(int64_t timeoutUsec, int timeoutResult) {
    // A Signal after this release and before the event is cleared is lost; the
    // bound on the wait is what brings such a waiter back to re-check.
    m_Mutex.Unlock();
    int rc = WaitEvent(timeoutUsec);
    if (rc == -1) {
        return -1;  // the caller's mutex stays released
    }
    m_Mutex.Lock();
    return rc == -5 ? timeoutResult : 0;
}

int CMyCondition::WaitEvent(int64_t timeoutUsec) {
    if (pthread_mutex_lock(&m_EventLock) != 0) {
        return -1;
    }
    m_bSet = false;
    const uint64_t generation = m_nGeneration;
    const timespec deadline = DeadlineAfter(timeoutUsec);
    int result = 0;
    while (!m_bSet && m_nGeneration == generation) {
        int rc = pthread_cond_timedwait(&m_EventCond, &m_EventLock, &deadline);
        if (rc == ETIMEDOUT) {
            if (!m_bSet && m_nGeneration == generation) {
                result = -5;
            }
            break;
        }
        if (rc != 0) {
            result = -1;
            break;
        }
    }
    pthread_mutex_unlock(&m_EventLock);
    return result;
}

int CMyCondition::Signal() {
    if (pthread_mutex_lock(&m_EventLock) != 0) {
        return -1;
    }
    // The generation step wakes the current waiters even if a new Wait clears the
    // event before they look at it.
    m_bSet = true;
    ++m_nGeneration;
    int rc = pthread_cond_broadcast(&m_EventCond);
    pthread_mutex_unlock(&m_EventLock);
    return rc == 0 ? 0 : -1;
}

int CMyCondition::Broadcast() {
    if (pthread_mutex_lock(&m_EventLock) != 0) {
        return -1;
    }
    m_bSet = false;
    ++m_nGeneration;
    int rc = pthread_cond_broadcast(&m_EventCond);
    pthread_mutex_unlock(&m_EventLock);
    return rc == 0 ? 0 : -1;
}
