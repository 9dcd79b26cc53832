/*
 * Wraps the voice engine's encoder state: it is reset into a mode chosen from the talk codec type,
 * then encodes one PCM block per call.
 */
#include "HI_AENC_G726.h"

short CHI_AENC_G726::ModeFor(int32_t codecType) {
    switch (codecType) {
    case 6:
        return HI_VOICE_MODE_G711A;
    case 7:
        return HI_VOICE_MODE_G711U;
    case 26:
        return HI_VOICE_MODE_IMA_WAV;
    case 308:
        return HI_VOICE_MODE_G726_16;
    case 326:
        return HI_VOICE_MODE_DVI4;
    default:
        // Every other type, 0 included, selects G726_16_MSB.
        return HI_VOICE_MODE_G726_16_MSB;
    }
}

int CHI_AENC_G726::Reset(short mode) {
    m_nMode = mode;
    const int result = HI_VOICE_EncReset(&m_state, mode);
    // Encode refuses input until a reset has returned 0.
    m_bReady = result == 0;
    return result;
}

int CHI_AENC_G726::Encode(const int16_t* pcm, int bytes, uint8_t* out) {
    if (pcm == nullptr || out == nullptr || !m_bReady || bytes < 1 || bytes > kMaxPcmBytes) {
        return -1;
    }
    // The byte count is halved into samples: 640 bytes give 320. The returned length is what
    // HI_VOICE_FrameBytes reads from the encoded frame.
    if (HI_VOICE_EncodeFrame(&m_state, pcm, out, short(bytes / 2)) != 0) {
        return -1;
    }
    return HI_VOICE_FrameBytes(out);
}
