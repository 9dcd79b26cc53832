// The frame log: one JSON line per device frame sent, shared by all
// sessions, for tests that compare what a client assembled with what was cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace mediasim {

// 64-bit FNV-1a.
uint64_t Fnv1a64(const uint8_t* data, size_t size);

class FrameLog {
public:
    FrameLog() = default;
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    // Creates (truncates) the file. False with a reason in error.
    bool Open(const std::string& path, std::string& error);
    // Writes the line and a line feed, flushed, so a reader sees whole lines.
    void Write(const std::string& line);

private:
    std::mutex lock_;
    FILE* file_ = nullptr;
};

}  // namespace mediasim
