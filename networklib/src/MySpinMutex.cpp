#include "networklib/MySpinMutex.h"

#include "networklib/MyOS.h"

CMySpinMutex::CMySpinMutex() : m_nShareCount(0) {}

CMySpinMutex::~CMySpinMutex() = default;

int CMySpinMutex::Lock() {
    // Blocks here only while an exclusive holder keeps the internal mutex.
    m_Mutex.Lock();
    ++m_nShareCount;
    m_Mutex.Unlock();
    return 0;
}

int CMySpinMutex::Unlock() {
    m_Mutex.Lock();
    if (m_nShareCount > 0) {
        --m_nShareCount;
    }
    m_Mutex.Unlock();
    return 0;
}

int CMySpinMutex::SpinLock() {
    for (;;) {
        m_Mutex.Lock();
        if (m_nShareCount <= 0) {
            return 0;  // exclusive: the internal mutex stays held
        }
        // Shared holders remain; let them finish without holding them off.
        m_Mutex.Unlock();
        MY_OS::Sleep(1);
    }
}

int CMySpinMutex::SpinUnlock() {
    m_nShareCount = 0;
    m_Mutex.Unlock();
    return 0;
}

CMySpinGuard::~CMySpinGuard() {
    for (; m_nLocked > 0; --m_nLocked) {
        m_Mutex.SpinUnlock();
    }
}

int CMySpinGuard::Lock() {
    int rc = m_Mutex.SpinLock();
    if (rc == 0) {
        ++m_nLocked;
    }
    return rc;
}

CMySpinShareGuard::~CMySpinShareGuard() {
    for (; m_nLocked > 0; --m_nLocked) {
        m_Mutex.Unlock();
    }
}

int CMySpinShareGuard::Lock() {
    int rc = m_Mutex.Lock();
    if (rc == 0) {
        ++m_nLocked;
    }
    return rc;
}
