/*
 * Supplies a millisecond tick count from the monotonic clock and the wall-clock time broken into
 * local calendar fields.
 */
#include "platform/Clock.h"

#include <ctime>

namespace platform {

// Truncating to 32 bits wraps the count about every 49.7 days.
uint32_t GetTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return uint32_t(ms);  // wraps like the Windows counter
}

LocalTime GetLocalTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t seconds = ts.tv_sec;
    tm parts{};
    // tm counts years from 1900 and months from 0, hence the offsets.
    localtime_r(&seconds, &parts);
    LocalTime t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millisecond = int(ts.tv_nsec / 1000000);
    t.weekday = parts.tm_wday;
    return t;
}

}  // namespace platform
