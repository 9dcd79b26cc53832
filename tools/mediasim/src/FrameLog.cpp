/*
 * Writes the frame log to a file opened once by Open. Write holds the mutex so lines from several
 * sessions never interleave, and it does nothing while no file is open.
 */
#include "FrameLog.h"

#include <cerrno>
#include <cstring>

namespace mediasim {

uint64_t Fnv1a64(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

FrameLog::~FrameLog() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool FrameLog::Open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        error = "cannot create frame log " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void FrameLog::Write(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ == nullptr) {
        return;
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    // Flushing after every line lets a test read the file while sessions are still writing.
    std::fflush(file_);
}

}  // namespace mediasim
