// The talk codec state: the voice engine's encoder in the mode the talk codec
// type names.
#pragma once

#include <cstdint>

#include "voiceengine.h"

class CHI_AENC_G726 {
public:
    // Largest PCM byte count one call encodes.
    static constexpr int kMaxPcmBytes = 20480;

    CHI_AENC_G726() = default;
    virtual ~CHI_AENC_G726() = default;

    // The voice-engine mode for a talk codec type (AudioEncFormat).
    static short ModeFor(int32_t codecType);

    // Prepares the encoder: 0, or the voice engine's error.
    int Reset(short mode);
    // Encodes bytes of PCM into one voice-engine frame at out: its byte
    // length, or -1 when refused (a null buffer, no reset, a byte count
    // outside 1..20480) or when the voice engine fails.
    int Encode(const int16_t* pcm, int bytes, uint8_t* out);

    short Mode() const { return m_nMode; }

private:
    HI_VOICE_STATE m_state{};
    short m_nMode = 0;
    bool m_bReady = false;
};
