#include "G726ADecoder.h"

#include <new>

CG726ADecoder* CG726ADecoder::Create(short mode) {
    CG726ADecoder* decoder = new (std::nothrow) CG726ADecoder();
    if (decoder == nullptr) {
        return nullptr;
    }
    if (HI_VOICE_DecReset(&decoder->m_state, mode) != 0) {
        delete decoder;
        return nullptr;
    }
    decoder->m_nMode = mode;
    return decoder;
}

int CG726ADecoder::Decode(const uint8_t* frame, int length, short* pcm) {
    // The voice engine trusts the frame's own length; check it against what
    // arrived before it reads a byte past the header.
    if (frame == nullptr || length < HI_VOICE_HEADER_BYTES) {
        return -1;
    }
    const int claimed = HI_VOICE_FrameBytes(frame);
    if (claimed < 0 || claimed > length) {
        return -1;
    }
    short samples = 0;
    if (HI_VOICE_DecodeFrame(&m_state, frame, pcm, &samples) != 0) {
        return -1;
    }
    return samples;
}
