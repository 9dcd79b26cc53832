// Reader/writer lock from a share count and a re-entrant mutex.
//
// Shared holders only count themselves in and out; the exclusive holder keeps the
// internal mutex while inside, so new shared holders wait in Lock. The exclusive
// acquire retries every millisecond until no shared holder remains (no fairness).
#pragma once

#include <cstdint>

#include "networklib/MyMutex.h"

class CMySpinMutex {
public:
    CMySpinMutex();
    ~CMySpinMutex();
    CMySpinMutex(const CMySpinMutex&) = delete;
    CMySpinMutex& operator=(const CMySpinMutex&) = delete;

    int Lock();        // shared acquire; 0
    int Unlock();      // shared release, never below 0; 0
    int SpinLock();    // exclusive acquire; 0, holding the internal mutex
    int SpinUnlock();  // exclusive release: share count reset to 0; 0

private:
    int32_t m_nShareCount;
    CMyMutex m_Mutex;
};

// Exclusive guard: Lock does SpinLock, the destructor SpinUnlock (if Lock was called).
class CMySpinGuard {
public:
    explicit CMySpinGuard(CMySpinMutex& mutex) : m_Mutex(mutex) {}
    ~CMySpinGuard();
    CMySpinGuard(const CMySpinGuard&) = delete;
    CMySpinGuard& operator=(const CMySpinGuard&) = delete;

    int Lock();

private:
    CMySpinMutex& m_Mutex;
    int m_nLocked = 0;
};

// Shared guard: Lock does the shared Lock, the destructor the shared Unlock (if Lock was called).
class CMySpinShareGuard {
public:
    explicit CMySpinShareGuard(CMySpinMutex& mutex) : m_Mutex(mutex) {}
    ~CMySpinShareGuard();
    CMySpinShareGuard(const CMySpinShareGuard&) = delete;
    CMySpinShareGuard& operator=(const CMySpinShareGuard&) = delete;

    int Lock();

private:
    CMySpinMutex& m_Mutex;
    int m_nLocked = 0;
};
