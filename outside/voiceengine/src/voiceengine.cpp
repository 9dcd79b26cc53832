// The voice codecs over spandsp. The codec state lives in the caller's state
// area, so spandsp's structures are placed there rather than allocated.
#include "voiceengine.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

// Gives the five API functions C linkage and default symbol visibility, so they stay exported even
// when the library is built with hidden visibility.
#define VOICE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Chooses the codec call and the payload layout; the G.726 and ADPCM kinds each cover several mode
// numbers.
enum class Kind { Alaw, Ulaw, G726, Dvi4, ImaWav };

struct ModeInfo {
    short mode;
    Kind kind;
    int bits;       // bits per sample in the payload (codes for the ADPCM kinds)
    bool msbFirst;  // G.726: first code in the most significant bits
};

// A mode is valid only if it is in this table. FindMode, StateOf and both reset paths all check
// against it.
constexpr ModeInfo kModes[] = {
    {HI_VOICE_MODE_G711A, Kind::Alaw, 8, false},
    {HI_VOICE_MODE_G711U, Kind::Ulaw, 8, false},
    {HI_VOICE_MODE_DVI4, Kind::Dvi4, 4, true},
    {HI_VOICE_MODE_G726_16, Kind::G726, 2, false},
    {HI_VOICE_MODE_G726_24, Kind::G726, 3, false},
    {HI_VOICE_MODE_G726_32, Kind::G726, 4, false},
    {HI_VOICE_MODE_G726_40, Kind::G726, 5, false},
    {HI_VOICE_MODE_G726_16_MSB, Kind::G726, 2, true},
    {HI_VOICE_MODE_G726_24_MSB, Kind::G726, 3, true},
    {HI_VOICE_MODE_G726_32_MSB, Kind::G726, 4, true},
    {HI_VOICE_MODE_G726_40_MSB, Kind::G726, 5, true},
    {HI_VOICE_MODE_IMA_WAV, Kind::ImaWav, 4, false},
};

// Linear search over the twelve entries; null means the mode is unknown.
const ModeInfo* FindMode(short mode) {
    for (const ModeInfo& info : kModes) {
        if (info.mode == mode) {
            return &info;
        }
    }
    return nullptr;
}

// The two values differ, so an area reset for one direction is refused by the functions of the
// other.
constexpr uint32_t kEncoderMagic = 0x56454e43;  // "VENC"
constexpr uint32_t kDecoderMagic = 0x56444543;  // "VDEC"
constexpr int kBlockHeaderBytes = 4;            // ADPCM predictor, step index, reserved
constexpr int kMaxStepIndex = 88;

struct VoiceState {
    uint32_t magic;
    short mode;
    uint8_t counter;  // encoder: byte 3 of the next frame
    union {
        g711_state_t g711;
        g726_state_t g726;
        ima_adpcm_state_t ima;
    } codec;
};
// These checks keep placement-new of a VoiceState inside the caller's HI_VOICE_STATE legal in both
// size and alignment.
static_assert(sizeof(VoiceState) <= HI_VOICE_STATE_BYTES, "state area too small");
static_assert(alignof(VoiceState) <= alignof(HI_VOICE_STATE), "state area alignment too weak");

bool Aligned(const void* area) {
    return reinterpret_cast<uintptr_t>(area) % alignof(VoiceState) == 0;
}

// The state behind an area that a reset prepared for this direction, or null.
VoiceState* StateOf(void* area, uint32_t magic) {
    // A misaligned area yields null here, so encode and decode report it as HI_VOICE_E_STATE, not
    // HI_VOICE_E_PARAM.
    if (area == nullptr || !Aligned(area)) {
        return nullptr;
    }
    uint32_t stored;
    // The tag is read with memcpy before the bytes are treated as a VoiceState, so an area that
    // was never reset is only inspected as raw bytes.
    std::memcpy(&stored, area, sizeof stored);
    if (stored != magic) {
        return nullptr;
    }
    VoiceState* state = std::launder(reinterpret_cast<VoiceState*>(area));
    // Rechecking the stored mode lets callers dereference FindMode(state->mode) without a null
    // test.
    return FindMode(state->mode) != nullptr ? state : nullptr;
}

int Reset(void* area, short mode, uint32_t magic) {
    if (area == nullptr || !Aligned(area)) {
        return HI_VOICE_E_PARAM;
    }
    const ModeInfo* info = FindMode(mode);
    if (info == nullptr) {
        return HI_VOICE_E_MODE;
    }
    // The whole area is zeroed first, so bytes beyond VoiceState never hold an earlier tag or
    // state. The magic is written last, after the codec is initialised.
    std::memset(area, 0, HI_VOICE_STATE_BYTES);
    VoiceState* state = new (area) VoiceState{};
    state->mode = mode;
    switch (info->kind) {
    case Kind::Alaw:
        g711_init(&state->codec.g711, G711_ALAW);
        break;
    case Kind::Ulaw:
        g711_init(&state->codec.g711, G711_ULAW);
        break;
    case Kind::G726:
        // Codes one per byte; the packing is ours so every frame is whole bytes.
        g726_init(&state->codec.g726, info->bits * 8000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
        break;
    case Kind::Dvi4:
    case Kind::ImaWav:
        // A non-zero chunk size: spandsp leaves the block header to us.
        ima_adpcm_init(&state->codec.ima, info->kind == Kind::Dvi4 ? IMA_ADPCM_DVI4 : IMA_ADPCM_IMA4, 1);
        break;
    }
    state->magic = magic;
    return 0;
}

// Payload bytes for count samples; -1 when they would not be whole words of one frame.
int PayloadBytes(const ModeInfo& info, int count) {
    // A negative short count lands here and is refused.
    if (count <= 0 || count > HI_VOICE_MAX_FRAME_SAMPLES) {
        return -1;
    }
    int bytes = 0;
    switch (info.kind) {
    case Kind::Alaw:
    case Kind::Ulaw:
        bytes = count;
        break;
    case Kind::G726:
        // G.726 needs count × bits to fill whole 16-bit words. At 24 kbit/s, 320 samples give 960
        // bits, which is 120 bytes; 8 samples give 24 bits and are refused.
        if (count * info.bits % 16 != 0) {
            return -1;
        }
        bytes = count * info.bits / 8;
        break;
    case Kind::Dvi4:
    case Kind::ImaWav:
        if (count % 4 != 0) {
            return -1;
        }
        // For example, 320 samples become a 4-byte block header plus 160 code bytes, 164 bytes in
        // all.
        bytes = kBlockHeaderBytes + count / 2;
        break;
    }
    // This also catches odd G.711 counts, for example 321. It also enforces the 510-byte cap: at
    // most 510 G.711 samples or 1012 ADPCM samples.
    return bytes % 2 == 0 && bytes <= HI_VOICE_MAX_PAYLOAD_BYTES ? bytes : -1;
}

// Samples in a payload of the given bytes; 0 when it holds none.
int PayloadSamples(const ModeInfo& info, int bytes) {
    // The G.726 result rounds down, so trailing bits that cannot hold a whole code are padding.
    // For example, 2 bytes at 3 bits give 5 samples.
    switch (info.kind) {
    case Kind::Alaw:
    case Kind::Ulaw:
        return bytes;
    case Kind::G726:
        return bytes * 8 / info.bits;
    case Kind::Dvi4:
    case Kind::ImaWav:
        // A payload holding only the block header, or less, gives 0, and the decoder refuses it.
        return bytes > kBlockHeaderBytes ? (bytes - kBlockHeaderBytes) * 2 : 0;
    }
    return 0;
}

// With LSB-first packing and 3-bit codes a, b, c, the accumulator holds a, then b<<3, then c<<6.
// After c it holds 9 bits, emits the low 8, and keeps 1 bit. MSB-first shifts earlier codes up and
// emits the top 8 held bits.
void PackCodes(const uint8_t* codes, int count, int bits, bool msbFirst, uint8_t* out) {
    uint32_t acc = 0;
    int held = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t code = codes[i] & ((1u << bits) - 1);
        if (msbFirst) {
            acc = (acc << bits) | code;
            held += bits;
            while (held >= 8) {
                held -= 8;
                *out++ = static_cast<uint8_t>(acc >> held);
            }
        } else {
            acc |= code << held;
            held += bits;
            while (held >= 8) {
                *out++ = static_cast<uint8_t>(acc);
                acc >>= 8;
                held -= 8;
            }
        }
        // Only the not-yet-emitted bits are kept, so acc never holds more than 8 + bits bits. When
        // held is 0 the mask is 0 and acc is cleared. Callers pass counts whose bits end on a byte
        // boundary, so nothing is left unwritten.
        acc &= (1u << held) - 1;
    }
}

// Unpacks count codes; the bits after the last whole code are padding.
void UnpackCodes(const uint8_t* in, int count, int bits, bool msbFirst, uint8_t* codes) {
    uint32_t acc = 0;
    int held = 0;
    const uint32_t mask = (1u << bits) - 1;
    for (int i = 0; i < count; ++i) {
        // A code has at most 5 bits, so one byte read is always enough. The function reads exactly
        // ceil(count × bits / 8) input bytes, which is never more than the payload the count was
        // derived from.
        if (held < bits) {
            acc = msbFirst ? (acc << 8) | *in++ : acc | (static_cast<uint32_t>(*in++) << held);
            held += 8;
        }
        if (msbFirst) {
            held -= bits;
            codes[i] = static_cast<uint8_t>((acc >> held) & mask);
        } else {
            codes[i] = static_cast<uint8_t>(acc & mask);
            acc >>= bits;
            held -= bits;
        }
        acc &= (1u << held) - 1;
    }
}

// The header records the predictor and step index held before this frame's samples. The decoder
// loads them back, so each ADPCM frame decodes on its own.
void WriteBlockHeader(const ModeInfo& info, const ima_adpcm_state_t& ima, uint8_t* out) {
    const uint16_t predictor = static_cast<uint16_t>(static_cast<int16_t>(ima.last));
    if (info.kind == Kind::Dvi4) {
        out[0] = static_cast<uint8_t>(predictor >> 8);
        out[1] = static_cast<uint8_t>(predictor);
    } else {
        out[0] = static_cast<uint8_t>(predictor);
        out[1] = static_cast<uint8_t>(predictor >> 8);
    }
    out[2] = static_cast<uint8_t>(ima.step_index);
    out[3] = 0;
}

}  // namespace

VOICE_EXPORT int HI_VOICE_FrameBytes(const void* header) {
    if (header == nullptr) {
        return -1;
    }
    const uint8_t* h = static_cast<const uint8_t*>(header);
    if (h[0] != 0 || h[1] != HI_VOICE_FRAME_AUDIO) {
        return -1;
    }
    // The result ranges from 4 (empty payload) to 514 (n = 255).
    return HI_VOICE_HEADER_BYTES + 2 * h[2];
}

VOICE_EXPORT int HI_VOICE_EncReset(void* state, short mode) {
    return Reset(state, mode, kEncoderMagic);
}

VOICE_EXPORT int HI_VOICE_DecReset(void* state, short mode) {
    return Reset(state, mode, kDecoderMagic);
}

VOICE_EXPORT int HI_VOICE_EncodeFrame(void* area, const short* pcm, void* frame, short count) {
    if (area == nullptr || pcm == nullptr || frame == nullptr) {
        return HI_VOICE_E_PARAM;
    }
    VoiceState* state = StateOf(area, kEncoderMagic);
    if (state == nullptr) {
        return HI_VOICE_E_STATE;
    }
    const ModeInfo& info = *FindMode(state->mode);
    const int bytes = PayloadBytes(info, count);
    if (bytes < 0) {
        return HI_VOICE_E_COUNT;
    }
    uint8_t* out = static_cast<uint8_t*>(frame);
    uint8_t* payload = out + HI_VOICE_HEADER_BYTES;
    switch (info.kind) {
    case Kind::Alaw:
    case Kind::Ulaw:
        g711_encode(&state->codec.g711, payload, pcm, count);
        break;
    case Kind::G726: {
        uint8_t codes[HI_VOICE_MAX_FRAME_SAMPLES];
        g726_encode(&state->codec.g726, codes, pcm, count);
        PackCodes(codes, count, info.bits, info.msbFirst, payload);
        break;
    }
    case Kind::Dvi4:
    case Kind::ImaWav: {
        ima_adpcm_state_t& ima = state->codec.ima;
        WriteBlockHeader(info, ima, payload);
        // The encoder is put back at a byte boundary for every frame. A whole count/2 bytes of
        // codes then follow the block header.
        ima.ima_byte = 0;
        ima.bits = 0;
        ima_adpcm_encode(&ima, payload + kBlockHeaderBytes, pcm, count);
        break;
    }
    }
    // The header is written only after encoding succeeds. The uint8_t counter wraps from 255 to 0.
    out[0] = 0;
    out[1] = HI_VOICE_FRAME_AUDIO;
    out[2] = static_cast<uint8_t>(bytes / 2);
    out[3] = state->counter++;
    return 0;
}

VOICE_EXPORT int HI_VOICE_DecodeFrame(void* area, const void* frame, short* pcm, short* count) {
    // Clearing the count first means every failure path, including the null-argument one, reports
    // 0 samples.
    if (count != nullptr) {
        *count = 0;
    }
    if (area == nullptr || frame == nullptr || pcm == nullptr || count == nullptr) {
        return HI_VOICE_E_PARAM;
    }
    VoiceState* state = StateOf(area, kDecoderMagic);
    if (state == nullptr) {
        return HI_VOICE_E_STATE;
    }
    // Only bytes 0 and 1 are checked. Byte 3, the counter, is ignored.
    const int frameBytes = HI_VOICE_FrameBytes(frame);
    if (frameBytes < 0) {
        return HI_VOICE_E_FRAME;
    }
    const ModeInfo& info = *FindMode(state->mode);
    const int bytes = frameBytes - HI_VOICE_HEADER_BYTES;
    const int samples = PayloadSamples(info, bytes);
    // Every check that can refuse the frame comes before any codec state is written. A refused
    // frame therefore leaves G.726 adaptation and the ADPCM predictor as they were.
    if (samples <= 0) {
        return HI_VOICE_E_FRAME;
    }
    // The codecs read from a copy of exactly the frame's payload, so a frame
    // that claims more than its caller holds shows up here (and under the
    // sanitizers) rather than inside spandsp.
    uint8_t payload[HI_VOICE_MAX_PAYLOAD_BYTES];
    // The payload is even and at most 510 bytes, so it always fits this buffer.
    std::memcpy(payload, static_cast<const uint8_t*>(frame) + HI_VOICE_HEADER_BYTES, size_t(bytes));
    switch (info.kind) {
    case Kind::Alaw:
    case Kind::Ulaw:
        g711_decode(&state->codec.g711, pcm, payload, bytes);
        break;
    case Kind::G726: {
        uint8_t codes[HI_VOICE_MAX_FRAME_SAMPLES];
        UnpackCodes(payload, samples, info.bits, info.msbFirst, codes);
        g726_decode(&state->codec.g726, pcm, codes, samples);
        break;
    }
    case Kind::Dvi4:
    case Kind::ImaWav: {
        // spandsp would index its step table with whatever the header says.
        if (payload[2] > kMaxStepIndex) {
            return HI_VOICE_E_FRAME;
        }
        // Bytes 0x12 0x34 give predictor 0x1234 for DVI4 and 0x3412 for the WAV layout.
        const uint16_t predictor = info.kind == Kind::Dvi4
                                       ? static_cast<uint16_t>((payload[0] << 8) | payload[1])
                                       : static_cast<uint16_t>((payload[1] << 8) | payload[0]);
        ima_adpcm_state_t& ima = state->codec.ima;
        ima.last = static_cast<int16_t>(predictor);
        ima.step_index = payload[2];
        // The ADPCM decoder gets only the code bytes. Each byte yields two samples, so the 160
        // code bytes of a 164-byte payload give 320 samples.
        ima_adpcm_decode(&ima, pcm, payload + kBlockHeaderBytes, bytes - kBlockHeaderBytes);
        break;
    }
    }
    *count = static_cast<short>(samples);
    return 0;
}
