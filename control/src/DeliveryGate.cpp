/*
 * Counts deliveries under a lock and lets the gate delete itself once it is abandoned and empty.
 * Enter fails from the moment Close or Abandon runs, so the count can only fall after that. Close
 * returns true only once, which lets callers run shutdown work exactly once.
 */
#include "DeliveryGate.h"

#include "common/AutoCri.h"

bool CDeliveryGate::Enter() {
    CAutoCri guard(&m_lock);
    if (m_bClosed) return false;
    ++m_nInProgress;
    return true;
}

void CDeliveryGate::Leave() {
    bool last = false;
    {
        CAutoCri guard(&m_lock);
        --m_nInProgress;
        last = m_bAbandoned && m_nInProgress == 0;
    }
    // Deletion happens after the guard is gone, because the lock is a member of the object being
    // freed. The same applies in Abandon.
    if (last) delete this;
}

bool CDeliveryGate::Close() {
    CAutoCri guard(&m_lock);
    if (m_bClosed) return false;
    m_bClosed = true;
    return true;
}

bool CDeliveryGate::IsClosed() {
    CAutoCri guard(&m_lock);
    return m_bClosed;
}

int32_t CDeliveryGate::InProgress() {
    CAutoCri guard(&m_lock);
    return m_nInProgress;
}

void CDeliveryGate::Abandon() {
    bool now = false;
    {
        CAutoCri guard(&m_lock);
        m_bClosed = true;
        m_bAbandoned = true;
        now = m_nInProgress == 0;
    }
    if (now) delete this;
}
