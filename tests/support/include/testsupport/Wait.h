// Waiting in tests: elapsed time, polling for an expected event with a bound,
// and checks that something has not happened (yet).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace testsupport {

using Clock = std::chrono::steady_clock;

// Long enough for an expected event on a busy machine; a test that needs more
// (a sanitizer, heavy traffic) passes its own bound.
inline constexpr std::chrono::milliseconds kWaitBound{10000};

// Whole milliseconds since start on the steady clock.
inline int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls pred every millisecond until it holds (true) or the bound passes (false).
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kWaitBound) {
    const auto deadline = Clock::now() + bound;
    while (!pred()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True when pred stays false for the whole watch period: a thread that should
// still be blocked has not come back. The period is the caller's, as what is
// long enough differs between the things watched.
inline bool StaysFalse(const std::function<bool()>& pred, std::chrono::milliseconds watch) {
    return !WaitUntil(pred, watch);
}

}  // namespace testsupport
