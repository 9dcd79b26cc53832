// One WAV file being recorded: the open file, its PCM byte count and the PCM
// converter of its frames.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct MediaFrameRecord;

class CWavTape {
public:
    // Creates the file and writes its header; null on failure.
    static CWavTape* Create(const std::string& path);
    ~CWavTape();
    CWavTape(const CWavTape&) = delete;
    CWavTape& operator=(const CWavTape&) = delete;

    uint32_t Input(const MediaFrameRecord& frame);

    static constexpr uint32_t kHeaderBytes = 44;

private:
    CWavTape(int fd, void* converter) : m_fd(fd), m_converter(converter) {}
    bool WriteHeader();

    std::mutex m_mutex;
    int m_fd;
    void* m_converter;
    uint32_t m_dataBytes = 0;
};
