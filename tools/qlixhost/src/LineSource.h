// Script lines from standard input or a file, read on a thread of their own so
// that the window thread keeps pumping while a line is awaited. Each new line
// wakes the window thread with a thread message.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Types.h"

class CLineSource {
public:
    static constexpr uint32_t kWakeMessage = 0x8001;  // WM_APP + 1, a thread message

    // fd is read until its end; the source does not close it.
    CLineSource(int fd, platform::ThreadId wake);
    ~CLineSource();
    CLineSource(const CLineSource&) = delete;
    CLineSource& operator=(const CLineSource&) = delete;

    std::optional<std::string> Take();
    // True once the input has ended and every line was taken.
    bool Finished();

private:
    void Run();

    int m_fd;
    platform::ThreadId m_wake;
    std::mutex m_lock;
    std::deque<std::string> m_lines;
    bool m_bEnded = false;
    int m_stopPipe[2] = {-1, -1};
    std::thread m_thread;
};
