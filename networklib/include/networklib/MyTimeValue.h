// Seconds and microseconds, a plain value.
#pragma once

#include <sys/time.h>

#include <cstdint>

class CMyTimeValue {
public:
    CMyTimeValue() = default;
    explicit CMyTimeValue(uint32_t sec) : m_Sec(sec) {}
    CMyTimeValue(uint32_t sec, uint32_t usec) : m_Sec(sec), m_Usec(usec) {}
    explicit CMyTimeValue(const timeval& tv) { Set(tv); }

    void Set(uint32_t sec, uint32_t usec) {
        m_Sec = sec;
        m_Usec = usec;
    }
    void Set(const timeval& tv);

    uint32_t Sec() const { return m_Sec; }
    uint32_t Usec() const { return m_Usec; }
    // Sec * 1000 + Usec / 1000, in 64 bits (the sub-millisecond part dropped).
    int64_t GetMilliSec() const;

private:
    uint32_t m_Sec = 0;
    uint32_t m_Usec = 0;
};
