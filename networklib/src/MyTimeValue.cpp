/*
 * Conversions for a seconds-plus-microseconds time value; e.g. 3 s 2500 us gives 3002 ms.
 */
#include "networklib/MyTimeValue.h"

void CMyTimeValue::Set(const timeval& tv) {
    m_Sec = static_cast<uint32_t>(tv.tv_sec);
    m_Usec = static_cast<uint32_t>(tv.tv_usec);
}

int64_t CMyTimeValue::GetMilliSec() const {
    return static_cast<int64_t>(m_Sec) * 1000 + static_cast<int64_t>(m_Usec / 1000);
}
