// The AMR-NB decoder over opencore-amrnb.
#include "amr.h"

#include <opencore-amrnb/interf_dec.h>

#include <cstring>
#include <new>

#define AMR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Bytes after the table-of-contents byte, by frame type; -1: not decoded.
constexpr int kFrameBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};

int FrameType(unsigned char firstByte) {
    return (firstByte >> 3) & 0x0F;
}

struct AmrDecoder {
    void* core;
};

}  // namespace

AMR_EXPORT void* AMR_Decode_Init(void) {
    AmrDecoder* decoder = new (std::nothrow) AmrDecoder{Decoder_Interface_init()};
    if (decoder != nullptr && decoder->core == nullptr) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

AMR_EXPORT int AMR_Get_Length(int format, unsigned char firstByte) {
    if (format != AMR_FORMAT_STORAGE) {
        return -1;
    }
    return kFrameBytes[FrameType(firstByte)];
}

AMR_EXPORT int AMR_Decode_Frame(void* decoder, const unsigned char* frame, short* pcm, int badFrame) {
    if (decoder == nullptr || frame == nullptr || pcm == nullptr) {
        return AMR_E_PARAM;
    }
    // opencore would take a reserved type as a speech mode of its own tables.
    if (kFrameBytes[FrameType(frame[0])] < 0) {
        return AMR_E_FRAME;
    }
    // opencore reads from a copy of exactly the frame's bytes (see the voice
    // engine: an overlong claim shows up in our code, not inside opencore).
    unsigned char copy[1 + 31] = {};
    std::memcpy(copy, frame, size_t(1 + kFrameBytes[FrameType(frame[0])]));
    Decoder_Interface_Decode(static_cast<AmrDecoder*>(decoder)->core, copy, pcm, badFrame != 0 ? 1 : 0);
    return 0;
}

AMR_EXPORT int AMR_Decode_Exit(void* decoder) {
    if (decoder == nullptr) {
        return AMR_E_PARAM;
    }
    AmrDecoder* d = static_cast<AmrDecoder*>(decoder);
    Decoder_Interface_exit(d->core);
    delete d;
    return 0;
}
