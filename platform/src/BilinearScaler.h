// Bilinear scaling of 32-bit pixels, the display device's blitter.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Types.h"

namespace platform {

// Scales a source of sw x sh pixels to dw x dh, sampling at pixel centres with
// two taps in each direction (weights in 1/256), and writes any part of the
// result, so that a blit clipped to a window computes only what shows.
//
// The two passes run in the cheaper order for the sizes: a picture made
// taller scales each source row across once and blends the scaled rows
// (source rows are fewer than destination rows); one made shorter blends
// two source rows first and scales the blend across. Both passes are SSE2.
class BilinearScaler {
public:
    void Configure(int sw, int sh, int dw, int dh);
    // Writes the part (destination coordinates, inside dw x dh) of the scaled
    // source: its top-left pixel goes to out, rows outStride pixels apart.
    // Every output pixel is ANDed with mask (0x00FFFFFF keeps the X byte 0).
    void Scale(const Pixel* src, int srcStride, const Rect& part, Pixel* out, int outStride, Pixel mask);

    struct Tap {
        int32_t first;       // the second sample is first + 1 (never past the end when size >= 2)
        uint16_t weight[8];  // 256 - w four times, then w four times (w of the second, 0..256)
    };

private:
    static void MakeTaps(int from, int to, std::vector<Tap>* taps);
    const Pixel* AcrossRow(const Pixel* src, int srcStride, int row, const Rect& part);

    int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
    std::vector<Tap> columns_;
    std::vector<Tap> rows_;
    // Source rows scaled across (the part's columns), least recently used replaced.
    struct Cached {
        int row = -1;
        uint64_t used = 0;
        std::vector<Pixel> pixels;
    };
    Cached cache_[2];
    uint64_t uses_ = 0;
    std::vector<Pixel> blended_;  // two source rows blended, before scaling across
};

}  // namespace platform
