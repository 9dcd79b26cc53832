// Re-entrant mutex and its scoped guard.
#pragma once

#include <pthread.h>

// The owning thread may lock again; every Lock needs its own Unlock.
class CMyMutex {
public:
    CMyMutex();  // throws int -1 when the lock cannot be created
    ~CMyMutex();
    CMyMutex(const CMyMutex&) = delete;
    CMyMutex& operator=(const CMyMutex&) = delete;

    int Lock();    // blocks until owned; 0
    int Unlock();  // releases one level; 0
    int Trylock(); // non-blocking: 0 when now owned (one more level), -1 when another thread holds it

private:
    pthread_mutex_t m_Mutex;
};

// Remembers a mutex; locks only when Lock (or a successful Trylock) is called and
// releases on destruction exactly the levels it took.
class CMyGuard {
public:
    explicit CMyGuard(CMyMutex& mutex) : m_Mutex(mutex) {}
    ~CMyGuard();
    CMyGuard(const CMyGuard&) = delete;
    CMyGuard& operator=(const CMyGuard&) = delete;

    int Lock();     // 0
    int Trylock();  // 0 when taken, -1 when busy

private:
    CMyMutex& m_Mutex;
    int m_nLocked = 0;
};
