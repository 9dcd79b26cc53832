// Tick count and local time.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, from the monotonic clock; wraps at 2^32
// like the Windows tick count, so callers compare with unsigned differences.
uint32_t GetTickCount();

struct LocalTime {
    int year = 0;    // e.g. 2026
    int month = 0;   // 1..12
    int day = 0;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 0;  // 0 = Sunday
};

LocalTime GetLocalTime();

}  // namespace platform
