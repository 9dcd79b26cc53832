// Arbitrary bytes as H.264 access units through the picture decoder.
//
// Input: one flags byte (bit 0: RGB565 output, else planar YUV; bit 1: a
// buffer only just big enough for 352 x 288), then units, each a 16-bit
// little-endian length and that many bytes (the last one takes what is left).
// Whatever the bytes, a call either fails with a decoder code and leaves the
// buffer and the size untouched, or reports a picture that fits the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framedecoder.h"

namespace {

constexpr uint8_t kFill = 0x5A;

bool Untouched(const std::vector<uint8_t>& out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (out[i] != kFill) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    static const bool ready = RDER_Init() == RDER_OK;
    if (!ready) std::abort();
    static std::vector<uint8_t> large(RDER_DEFAULT_OUT_SIZE);
    // Exactly this size, so that a write past it is caught.
    static std::vector<uint8_t> small(352 * 288 * 2);

    const int32_t format = (data[0] & 1) ? RDER_FMT_RGB565 : RDER_FMT_YUV420P;
    std::vector<uint8_t>& out = (data[0] & 2) ? small : large;
    const int32_t outSize = int32_t(out.size());
    const int32_t id = RDER_CreateDecoder();
    if (id == -1) std::abort();
    size_t pos = 1;
    while (pos < size) {
        size_t len = size - pos;
        if (len >= 2) {
            const size_t want = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
            pos += 2;
            len = want < size - pos ? want : size - pos;
        }
        // A unit of its own, so that reading past it is caught.
        std::vector<uint8_t> unit(data + pos, data + pos + len);
        pos += len;
        // Only the part that cannot be written is watched, to keep runs fast.
        std::memset(out.data(), kFill, 64);
        int32_t w = -7;
        int32_t h = -7;
        const int32_t rc =
            RDER_DecodAPicEx(id, unit.empty() ? nullptr : unit.data(), int32_t(unit.size()), out.data(), outSize, &w,
                             &h, format);
        if (rc == RDER_OK) {
            const int64_t need = format == RDER_FMT_RGB565 ? int64_t(w) * h * 2
                                                           : int64_t(w) * h + 2 * int64_t((w + 1) / 2) * ((h + 1) / 2);
            if (w <= 0 || h <= 0 || need > outSize) std::abort();
        } else {
            if (rc != RDER_E_DECODE && rc != RDER_E_PARAM) std::abort();
            if (rc == RDER_E_PARAM && !unit.empty()) std::abort();
            if (w != -7 || h != -7 || !Untouched(out, 64)) std::abort();
        }
    }
    if (RDER_CloseDecoder(id) != RDER_OK) std::abort();
    return 0;
}
