// A WAV file of what a session heard: 8 kHz mono 16-bit PCM, its header
// brought up to date after every write, so that the file is whole whenever a
// test reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace mediasim {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (truncates) the file with an empty data chunk. False with a reason in error.
    bool Open(const std::string& path, std::string& error);
    // Appends the samples and rewrites the sizes in the header.
    bool Append(const int16_t* samples, size_t count, std::string& error);

    bool open() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }

private:
    bool WriteSizes(std::string& error);

    FILE* file_ = nullptr;
    std::string path_;
    uint64_t dataBytes_ = 0;
};

}  // namespace mediasim
