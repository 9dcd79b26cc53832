// The PCM converter fed arbitrary frames. The first byte chooses the codec
// type (low nibble), the codec variant (bits 4-5) and whether the rest is one
// frame or a run of frames, each behind a 2-byte little-endian length (bit 7),
// so decoder state carries from frame to frame. Every frame lies in an
// allocation of exactly its size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pcmconvert.h"

namespace {

constexpr int kTypes[] = {6, 7, 8, 26, 28, 1, 2, 3, 5, 99};
constexpr int32_t kVariants[] = {0, 308, 326, 0};

void ConvertOne(void* converter, const uint8_t* data, size_t size, int type) {
    const std::vector<uint8_t> frame(data, data + size);
    int length = static_cast<int>(size);
    const unsigned char* pcm = au2p_InputStream(converter, frame.data(), &length, type);
    if (pcm == nullptr) {
        if (length != 0) std::abort();
        return;
    }
    if (length <= 0 || length > AU2P_OUTPUT_BYTES || length % 2 != 0) std::abort();
    volatile unsigned sum = 0;  // read every PCM byte reported
    for (int i = 0; i < length; ++i) sum = sum + pcm[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const uint8_t selector = data[0];
    const int type = kTypes[(selector & 0x0F) % 10];
    OCX_BASECONFIG config{};
    config.nAudioInFormat = kVariants[(selector >> 4) & 3];
    if (au2p_Init(&config) != 0) std::abort();

    void* converter = au2p_Create();
    if (converter == nullptr) return 0;
    if ((selector & 0x80) == 0) {
        ConvertOne(converter, data + 1, size - 1, type);
    } else {
        size_t at = 1;
        while (at + 2 <= size) {
            size_t n = data[at] | (size_t(data[at + 1]) << 8);
            at += 2;
            if (n > size - at) n = size - at;
            ConvertOne(converter, data + at, n, type);
            at += n;
        }
    }
    if (au2p_End(converter) != 0) std::abort();
    return 0;
}
