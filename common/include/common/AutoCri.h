// Scoped lock over a CCriticalSect, with an optional report of long holds.
#pragma once

#include <cstdint>

#include "common/CriticalSect.h"

class CAutoCri {
public:
    explicit CAutoCri(CCriticalSect* pCri);
    virtual ~CAutoCri();
    CAutoCri(const CAutoCri&) = delete;
    CAutoCri& operator=(const CAutoCri&) = delete;

    // Off by default. When on, a hold longer than 10 ms is written to the debug
    // output with the lock number when the lock is released.
    void SetReport(bool bReport, int32_t nLockNo);
    // Releases early; the destructor then has nothing left to unlock.
    void Release();

private:
    CCriticalSect* m_pCri;
    uint8_t m_bReport;
    int32_t m_nLockNo;
    uint32_t m_dwTick;
};
