#include "networklib/MyMutex.h"

#include <cerrno>

CMyMutex::CMyMutex() {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        throw -1;
    }
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) {
        rc = pthread_mutex_init(&m_Mutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        throw -1;
    }
}

CMyMutex::~CMyMutex() {
    pthread_mutex_destroy(&m_Mutex);
}

int CMyMutex::Lock() {
    return pthread_mutex_lock(&m_Mutex) == 0 ? 0 : -1;
}

int CMyMutex::Unlock() {
    // Fails (-1) for a thread that does not own the mutex.
    return pthread_mutex_unlock(&m_Mutex) == 0 ? 0 : -1;
}

int CMyMutex::Trylock() {
    return pthread_mutex_trylock(&m_Mutex) == 0 ? 0 : -1;
}

CMyGuard::~CMyGuard() {
    // Only what this guard took: a guard whose Lock was never called releases nothing.
    for (; m_nLocked > 0; --m_nLocked) {
        m_Mutex.Unlock();
    }
}

int CMyGuard::Lock() {
    int rc = m_Mutex.Lock();
    if (rc == 0) {
        ++m_nLocked;
    }
    return rc;
}

int CMyGuard::Trylock() {
    int rc = m_Mutex.Trylock();
    if (rc == 0) {
        ++m_nLocked;
    }
    return rc;
}
