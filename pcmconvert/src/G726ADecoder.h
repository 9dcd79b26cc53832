// The voice-engine decoder of one converter: its state area, the PCM format it
// produces and its mode.
#pragma once

#include <cstdint>

#include "voiceengine.h"

struct PcmFormat {
    uint16_t formatTag;  // 1: PCM
    uint16_t channels;
    uint32_t samplesPerSecond;
    uint32_t bytesPerSecond;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
};

class CG726ADecoder {
public:
    // A decoder reset for the mode, or null (unknown mode, no memory).
    static CG726ADecoder* Create(short mode);
    virtual ~CG726ADecoder() = default;
    CG726ADecoder(const CG726ADecoder&) = delete;
    CG726ADecoder& operator=(const CG726ADecoder&) = delete;

    // Decodes a frame of `length` bytes into pcm (room for
    // HI_VOICE_MAX_FRAME_SAMPLES); the number of samples, or -1 when the frame
    // is malformed or claims more bytes than it has.
    int Decode(const uint8_t* frame, int length, short* pcm);

    short Mode() const { return m_nMode; }
    const PcmFormat& Format() const { return m_format; }

private:
    CG726ADecoder() = default;

    HI_VOICE_STATE m_state;
    PcmFormat m_format{1, 1, 8000, 16000, 2, 16};
    short m_nMode = 0;
};
