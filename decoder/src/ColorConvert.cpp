/*
 * Converts planar YUV 4:2:0 pictures to packed BGR (4 or 3 bytes per pixel), to YUY2, or to a YV12
 * layout. Each packed conversion runs through ConvertRows. It validates both buffers and picks the
 * kernel table for the path, with Auto resolved once through BestPath. The SIMD kernel covers
 * whole leading groups of each row, and a scalar function finishes from the index the kernel
 * returns. Pixel is the reference formula the SIMD kernels reproduce.
 */
#include "decoder/ColorConvert.h"

#include <algorithm>
#include <cstring>

#include "ColorConvertKernels.h"

namespace colorconv {

namespace {

inline int Hi(int a, int b) {
    return (a * b) >> 16;
}

inline uint8_t Clamp(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The formula; inline here, as the exported ConvertPixel may not be.
inline Bgr Pixel(uint8_t y, uint8_t u, uint8_t v) {
    // Luma below 16 counts as 16, and every input is scaled by 8 before the high-half multiplies.
    // For y = 235, u = v = 128: y8 = 1752, yt = (1752 * 9576) >> 16 = 255, and both chroma terms
    // are 0, so the pixel is white.
    const int y8 = std::max(int(y) - 16, 0) * 8;
    const int u8 = (int(u) - 128) * 8;
    const int v8 = (int(v) - 128) * 8;
    const int yt = Hi(y8, 9576);
    // The sums stay far inside 16 bits, so saturating them there changes nothing.
    const int r = yt + Hi(v8, 13123);
    const int g = yt + Hi(u8, -3218) + Hi(v8, -6686);
    const int b = yt + Hi(u8, 16591);
    return {Clamp(b), Clamp(g), Clamp(r)};
}

// Finishes a row from pixel x, where the kernel stopped (0 without one), writing B, G, R and a
// zero byte; pixels x and x + 1 share chroma sample x / 2.
int Rgb32Scalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int x, int width) {
    for (; x < width; ++x) {
        const Bgr p = Pixel(y[x], u[x / 2], v[x / 2]);
        uint8_t* d = dst + 4 * x;
        d[0] = p.b;
        d[1] = p.g;
        d[2] = p.r;
        d[3] = 0;
    }
    return width;
}

int Rgb24Scalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int x, int width) {
    for (; x < width; ++x) {
        const Bgr p = Pixel(y[x], u[x / 2], v[x / 2]);
        uint8_t* d = dst + 3 * x;
        d[0] = p.b;
        d[1] = p.g;
        d[2] = p.r;
    }
    return width;
}

// Writes each pixel pair as Y0, U, Y1, V. x enters even, so pairs stay aligned. For an odd width
// the last pair repeats its only luma, e.g. width 5 ends with y[4], u[2], y[4], v[2].
int Yuy2Scalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int x, int width) {
    for (; x < width; x += 2) {
        uint8_t* d = dst + 2 * x;
        d[0] = y[x];
        d[1] = u[x / 2];
        d[2] = x + 1 < width ? y[x + 1] : y[x];
        d[3] = v[x / 2];
    }
    return width;
}

using ScalarRow = int (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int, int);

// Scalar, and every build without x86 kernels, yield nullptr, which leaves ConvertRows on the
// scalar code alone.
const detail::Kernels* KernelsFor(Path path) {
#ifdef QLIX_COLOR_X86
    switch (path == Path::Auto ? BestPath() : path) {
        case Path::Sse2: return &detail::kSse2Kernels;
        case Path::Avx2: return &detail::kAvx2Kernels;
        default: return nullptr;
    }
#else
    (void)path;
    return nullptr;
#endif
}

bool ValidSource(const Yuv420Image& s) {
    if (s.pY == nullptr || s.pU == nullptr || s.pV == nullptr || s.nWidth < 1 || s.nHeight < 1) {
        return false;
    }
    return s.nYPitch >= s.nWidth && s.nUVPitch >= (s.nWidth + 1) / 2;
}

// Runs a row conversion over the whole picture: the path's kernel for the
// leading groups, the scalar code for the rest of each row.
bool ConvertRows(const Yuv420Image& s, uint8_t* dst, int32_t dstPitch, int64_t rowBytes, bool bottomUp, Path path,
                 detail::RowKernel detail::Kernels::*kernel, ScalarRow scalar) {
    // An unavailable path, such as Avx2 on a CPU without it, fails the call instead of falling
    // back.
    if (!ValidSource(s) || dst == nullptr || dstPitch < rowBytes || !PathAvailable(path)) {
        return false;
    }
    const detail::Kernels* k = path == Path::Scalar ? nullptr : KernelsFor(path);
    const detail::RowKernel simd = k != nullptr ? k->*kernel : nullptr;
    for (int32_t row = 0; row < s.nHeight; ++row) {
        const uint8_t* y = s.pY + int64_t(row) * s.nYPitch;
        // Two luma rows share a chroma row, so rows 0 and 1 both read chroma row 0. The 64-bit
        // products keep offsets of large pictures from overflowing.
        const uint8_t* u = s.pU + int64_t(row / 2) * s.nUVPitch;
        const uint8_t* v = s.pV + int64_t(row / 2) * s.nUVPitch;
        uint8_t* d = dst + int64_t(bottomUp ? s.nHeight - 1 - row : row) * dstPitch;
        // At width 40 on SSE2 the kernel converts pixels 0..31 and returns 32, then the scalar
        // loop does 32..39; below one group it returns 0.
        const int done = simd != nullptr ? simd(y, u, v, d, s.nWidth) : 0;
        scalar(y, u, v, d, done, s.nWidth);
    }
    return true;
}

}  // namespace

bool PathAvailable(Path path) {
    switch (path) {
        case Path::Auto:
        case Path::Scalar: return true;
#ifdef QLIX_COLOR_X86
        case Path::Sse2: return true;  // part of every x86-64 CPU
        case Path::Avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
#endif
        default: return false;
    }
}

// Chosen once, on first call, by a thread-safe static initialiser.
Path BestPath() {
    static const Path best = [] {
        if (PathAvailable(Path::Avx2)) return Path::Avx2;
        if (PathAvailable(Path::Sse2)) return Path::Sse2;
        return Path::Scalar;
    }();
    return best;
}

const char* PathName(Path path) {
    switch (path) {
        case Path::Auto: return "auto";
        case Path::Scalar: return "scalar";
        case Path::Sse2: return "sse2";
        case Path::Avx2: return "avx2";
    }
    return "?";
}

// Views one contiguous buffer as the Y plane, then U, then V, each chroma plane ceil(w/2) by
// ceil(h/2) with no padding: for 5 x 3, U starts at byte 15 and V at 21. Bad arguments return img
// without filling it in.
Yuv420Image PackedYuv420(const uint8_t* picture, int32_t width, int32_t height) {
    Yuv420Image img;
    if (picture == nullptr || width < 1 || height < 1) {
        return img;
    }
    const int64_t cw = (int64_t(width) + 1) / 2;
    const int64_t ch = (int64_t(height) + 1) / 2;
    img.pY = picture;
    img.pU = picture + int64_t(width) * height;
    img.pV = img.pU + cw * ch;
    img.nYPitch = width;
    img.nUVPitch = static_cast<int32_t>(cw);
    img.nWidth = width;
    img.nHeight = height;
    return img;
}

int64_t PackedYuv420Size(int32_t width, int32_t height) {
    if (width < 1 || height < 1) {
        return 0;
    }
    return int64_t(width) * height + 2 * ((int64_t(width) + 1) / 2) * ((int64_t(height) + 1) / 2);
}

Bgr ConvertPixel(uint8_t y, uint8_t u, uint8_t v) {
    return Pixel(y, u, v);
}

bool Yuv420ToRgb32(const Yuv420Image& src, uint8_t* dst, int32_t dstPitch, Path path) {
    return ConvertRows(src, dst, dstPitch, int64_t(src.nWidth) * 4, false, path, &detail::Kernels::rgb32,
                       Rgb32Scalar);
}

bool Yuv420ToRgb24(const Yuv420Image& src, uint8_t* dst, int32_t dstPitch, bool bottomUp, Path path) {
    return ConvertRows(src, dst, dstPitch, int64_t(src.nWidth) * 3, bottomUp, path, &detail::Kernels::rgb24,
                       Rgb24Scalar);
}

bool Yuv420ToYuy2(const Yuv420Image& src, uint8_t* dst, int32_t dstPitch, Path path) {
    // 4 bytes per pixel pair, rounded up: width 5 needs 12.
    return ConvertRows(src, dst, dstPitch, ((int64_t(src.nWidth) + 1) / 2) * 4, false, path, &detail::Kernels::yuy2,
                       Yuy2Scalar);
}

// Plain plane copies with no path choice. The destination holds nHeight luma rows at dstPitch,
// then the V plane, then the U plane, both at half that pitch. Width 5 with dstPitch 5 fails, as 5
// / 2 = 2 is short of 3 chroma samples.
bool Yuv420ToYv12(const Yuv420Image& src, uint8_t* dst, int32_t dstPitch) {
    const int32_t cw = (src.nWidth + 1) / 2;
    if (!ValidSource(src) || dst == nullptr || dstPitch < src.nWidth || dstPitch / 2 < cw) {
        return false;
    }
    const int32_t ch = (src.nHeight + 1) / 2;
    const int32_t cPitch = dstPitch / 2;
    uint8_t* vPlane = dst + int64_t(dstPitch) * src.nHeight;
    uint8_t* uPlane = vPlane + int64_t(cPitch) * ch;
    for (int32_t row = 0; row < src.nHeight; ++row) {
        std::memcpy(dst + int64_t(row) * dstPitch, src.pY + int64_t(row) * src.nYPitch, size_t(src.nWidth));
    }
    for (int32_t row = 0; row < ch; ++row) {
        std::memcpy(vPlane + int64_t(row) * cPitch, src.pV + int64_t(row) * src.nUVPitch, size_t(cw));
        std::memcpy(uPlane + int64_t(row) * cPitch, src.pU + int64_t(row) * src.nUVPitch, size_t(cw));
    }
    return true;
}

}  // namespace colorconv
