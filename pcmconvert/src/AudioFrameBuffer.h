// One converter: the current codec type and the decoders and output buffer
// that belong to it.
#pragma once

#include <cstdint>
#include <memory>

class CG726ADecoder;

class CAudioFrameBuffer {
public:
    CAudioFrameBuffer();
    virtual ~CAudioFrameBuffer();
    CAudioFrameBuffer(const CAudioFrameBuffer&) = delete;
    CAudioFrameBuffer& operator=(const CAudioFrameBuffer&) = delete;

    // External codec type to internal; values outside the table pass unchanged.
    static int32_t InternalType(int32_t externalType);
    // The voice-engine mode of an internal type for the codec variant
    // (AudioInFormat); -1 for a type that is not decoded by the voice engine.
    static short VoiceMode(int32_t internalType, int32_t variant);

    // Converts one frame (see au2p_InputStream). result receives 0 or the
    // failure: 0x80F00002 for an unknown type, 0x80FF0000 otherwise.
    uint8_t* Convert(const uint8_t* frame, int* length, int32_t externalType, int32_t variant, uint32_t* result);

    int32_t CurrentType() const { return m_nType; }

private:
    uint8_t* ConvertVoice(const uint8_t* frame, int* length, int32_t variant);
    uint8_t* ConvertAmr(const uint8_t* frame, int* length);
    bool EnsureOutput();
    void DropDecoders();

    int32_t m_nType = 3;
    std::unique_ptr<CG726ADecoder> m_pDecoder;
    std::unique_ptr<uint8_t[]> m_pOutput;
    void* m_hAmr = nullptr;
};
