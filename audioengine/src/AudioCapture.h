// The microphone capture object: an input device recording into a jitter
// buffer, read through RM_ReadAudioBuffer. One is shared by all openers.
#pragma once

#include <memory>

#include "Audio.h"
#include "JitterBuffer.h"

class CAudioCapture {
public:
    // Fewer buffered bytes than this give nothing to read.
    static constexpr int kMinReadBytes = 130;

    CAudioCapture();
    virtual ~CAudioCapture();
    CAudioCapture(const CAudioCapture&) = delete;
    CAudioCapture& operator=(const CAudioCapture&) = delete;

    // Makes the buffer and starts recording; false when either fails.
    bool Open();
    void Close();
    // 1 with one frame in destination and its byte count in *length; 0 when
    // nothing can be read.
    int ReadAudioBuffer(uint8_t* destination, int* length);

    CJitterBuffer* Buffer() { return m_pBuffer.get(); }

private:
    std::unique_ptr<CJitterBuffer> m_pBuffer;
    CAudio m_audio;
};
