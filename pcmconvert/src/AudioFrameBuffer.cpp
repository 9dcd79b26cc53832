/*
 * Implements the converter behind au2p_InputStream. Convert maps the external codec type to an
 * internal one and drops the decoders whenever that type changes. It then sends the frame to
 * ConvertAmr for type 1 or to ConvertVoice for the types VoiceMode knows, and refuses the rest.
 * Decoders and the output buffer are made on first use, and the buffer outlives type changes.
 */
#include "AudioFrameBuffer.h"

#include <new>

#include "G726ADecoder.h"
#include "amr.h"
#include "pcmconvert.h"

namespace {

// Reported through result when the internal type has neither the AMR decoder nor a voice-engine
// mode, such as type 99.
constexpr uint32_t kUnsupportedType = 0x80F00002u;
constexpr uint32_t kFailed = 0x80FF0000u;

}  // namespace

CAudioFrameBuffer::CAudioFrameBuffer() = default;

CAudioFrameBuffer::~CAudioFrameBuffer() {
    DropDecoders();
}

// Only five external values are rewritten; the internal values 1, 2, 3 and 5 return as given, so
// types 5 and 6 reach the same decoder.
int32_t CAudioFrameBuffer::InternalType(int32_t externalType) {
    switch (externalType) {
    case 6:
        return 5;
    case 7:
        return 7;
    case 8:
        return 2;
    case 26:
        return 3;
    case 28:
        return 1;
    default:
        return externalType;
    }
}

// The variant splits only types 2 and 3: type 2 gets G726_16 only for 308, and type 3 gets IMA_WAV
// only for 326.
short CAudioFrameBuffer::VoiceMode(int32_t internalType, int32_t variant) {
    switch (internalType) {
    case 5:
        return HI_VOICE_MODE_G711A;
    case 7:
        return HI_VOICE_MODE_G711U;
    case 2:
        return variant == 308 ? HI_VOICE_MODE_G726_16 : HI_VOICE_MODE_G726_16_MSB;
    case 3:
        return variant == 326 ? HI_VOICE_MODE_IMA_WAV : HI_VOICE_MODE_DVI4;
    default:
        return -1;
    }
}

// Leaves the output buffer alone, so the next frame of either kind starts a decoder with fresh
// state.
void CAudioFrameBuffer::DropDecoders() {
    m_pDecoder.reset();
    if (m_hAmr != nullptr) {
        AMR_Decode_Exit(m_hAmr);
        m_hAmr = nullptr;
    }
}

// Allocated once and kept for the converter's life; if the allocation fails, a later call tries
// again.
bool CAudioFrameBuffer::EnsureOutput() {
    if (!m_pOutput) {
        m_pOutput.reset(new (std::nothrow) uint8_t[AU2P_OUTPUT_BYTES]);
    }
    return m_pOutput != nullptr;
}

uint8_t* CAudioFrameBuffer::Convert(const uint8_t* frame, int* length, int32_t externalType, int32_t variant,
                                    uint32_t* result) {
    *result = kFailed;
    if (frame == nullptr || length == nullptr) {
        if (length != nullptr) {
            *length = 0;
        }
        return nullptr;
    }
    const int32_t type = InternalType(externalType);
    // The type is switched before it is checked, so even a refused unknown type discards the
    // running decoder.
    if (type != m_nType) {
        m_nType = type;
        DropDecoders();
    }
    uint8_t* pcm = nullptr;
    if (type == 1) {
        pcm = ConvertAmr(frame, length);
    } else if (VoiceMode(type, variant) >= 0) {
        pcm = ConvertVoice(frame, length, variant);
    } else {
        *result = kUnsupportedType;
    }
    if (pcm == nullptr) {
        *length = 0;
        return nullptr;
    }
    *result = 0;
    return pcm;
}

uint8_t* CAudioFrameBuffer::ConvertVoice(const uint8_t* frame, int* length, int32_t variant) {
    if (!m_pDecoder) {
        // The variant counts only here; a running decoder keeps its mode until a type change drops
        // it.
        m_pDecoder.reset(CG726ADecoder::Create(VoiceMode(m_nType, variant)));
        if (!m_pDecoder) {
            return nullptr;
        }
    }
    if (!EnsureOutput()) {
        return nullptr;
    }
    // Decode refuses a short frame before it touches the decoder state; samples are 16-bit, so 320
    // samples give 640 bytes.
    const int samples = m_pDecoder->Decode(frame, *length, reinterpret_cast<short*>(m_pOutput.get()));
    if (samples < 0) {
        return nullptr;
    }
    *length = samples * 2;
    return m_pOutput.get();
}

uint8_t* CAudioFrameBuffer::ConvertAmr(const uint8_t* frame, int* length) {
    if (m_hAmr == nullptr) {
        m_hAmr = AMR_Decode_Init();
        if (m_hAmr == nullptr) {
            return nullptr;
        }
    }
    if (!EnsureOutput()) {
        return nullptr;
    }
    // The frame must hold its first byte and the n bytes that byte announces.
    if (*length < 1) {
        return nullptr;
    }
    const int n = AMR_Get_Length(AMR_FORMAT_STORAGE, frame[0]);
    // The frame needs n + 1 bytes: a 32-byte frame with n = 31 passes, and the same frame given as
    // 31 bytes fails.
    if (n < 0 || *length <= n) {
        return nullptr;
    }
    if (AMR_Decode_Frame(m_hAmr, frame, reinterpret_cast<short*>(m_pOutput.get()), 0) != 0) {
        return nullptr;
    }
    *length = AU2P_AMR_PCM_BYTES;
    return m_pOutput.get();
}
