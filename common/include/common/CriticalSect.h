// A re-entrant mutex object, the lock every foundation container carries.
#pragma once

#include <mutex>

class CCriticalSect {
public:
    CCriticalSect() = default;
    virtual ~CCriticalSect() = default;
    CCriticalSect(const CCriticalSect&) = delete;
    CCriticalSect& operator=(const CCriticalSect&) = delete;

    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
    bool TryLock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};
