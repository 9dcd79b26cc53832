/*
 * Locks the given section for the lifetime of the object, or until Release, and can report holds
 * longer than 10 ms. A null section makes every call a no-op.
 */
#include "common/AutoCri.h"

#include <cstdio>

#include "platform/Clock.h"
#include "platform/DebugSink.h"

// The start tick is read in the initializer, before Lock in the body, so a reported hold also
// counts the time spent waiting for the lock.
CAutoCri::CAutoCri(CCriticalSect* pCri)
    : m_pCri(pCri), m_bReport(0), m_nLockNo(0), m_dwTick(platform::GetTickCount()) {
    if (m_pCri != nullptr) {
        m_pCri->Lock();
    }
}

CAutoCri::~CAutoCri() { Release(); }

void CAutoCri::SetReport(bool bReport, int32_t nLockNo) {
    m_bReport = bReport ? 1 : 0;
    m_nLockNo = nLockNo;
}

void CAutoCri::Release() {
    if (m_pCri == nullptr) {
        return;
    }
    if (m_bReport) {
        // Unsigned subtraction still gives the right span when the tick counter wraps between lock
        // and release.
        uint32_t held = platform::GetTickCount() - m_dwTick;
        if (held > 10) {
            char line[96];
            std::snprintf(line, sizeof line, "*********** lock %d take %d ms.\n", m_nLockNo,
                          static_cast<int>(held));
            platform::OutputDebugStringA(line);
        }
    }
    // The pointer is cleared before unlocking, so the destructor's later call to Release finds
    // null and does not unlock a second time.
    CCriticalSect* pCri = m_pCri;
    m_pCri = nullptr;
    pCri->Unlock();
}
