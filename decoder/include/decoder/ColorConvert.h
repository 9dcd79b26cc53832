// Colour conversion of planar YUV 4:2:0 pictures: to 32-bit and 24-bit RGB
// (display and capture) and to the YUY2 and YV12 surface layouts.
//
// Every pixel is converted with one fixed-point BT.601 (video range) formula,
// the same in the scalar, SSE2 and AVX2 paths:
//   y = max(Y - 16, 0), u = U - 128, v = V - 128, hi(a, b) = (a * b) >> 16
//   Yt = hi(8y, 9576)
//   R = Yt + hi(8v, 13123)
//   G = Yt + hi(8u, -3218) + hi(8v, -6686)
//   B = Yt + hi(8u, 16591)
// each sum saturated to 0..255. Two luma rows and two luma columns share a
// chroma sample; odd sizes round the chroma planes up, so every pixel of
// every row is converted, whatever the width.
#pragma once

#include <cstdint>

namespace colorconv {

// Which implementation converts; Auto picks the best the CPU has.
enum class Path { Auto, Scalar, Sse2, Avx2 };

bool PathAvailable(Path path);
// The path Auto stands for on this CPU.
Path BestPath();
const char* PathName(Path path);

// A planar 4:2:0 picture: chroma planes of ((width + 1) / 2) x ((height + 1) / 2).
struct Yuv420Image {
    const uint8_t* pY = nullptr;
    const uint8_t* pU = nullptr;
    const uint8_t* pV = nullptr;
    int32_t nYPitch = 0;   // bytes from one luma row to the next, at least width
    int32_t nUVPitch = 0;  // the same for both chroma planes, at least (width + 1) / 2
    int32_t nWidth = 0;
    int32_t nHeight = 0;
};

// The planes of a picture of the picture decoder's format 1: Y, then U, then
// V, rows packed back to back.
Yuv420Image PackedYuv420(const uint8_t* picture, int32_t width, int32_t height);
// Bytes of such a picture.
int64_t PackedYuv420Size(int32_t width, int32_t height);

// The formula for one pixel (the reference every path must equal).
struct Bgr {
    uint8_t b;
    uint8_t g;
    uint8_t r;
};
Bgr ConvertPixel(uint8_t y, uint8_t u, uint8_t v);

// Each conversion returns false, writing nothing, for null planes or output,
// a size below 1, a pitch too small for the row, or a path this CPU lacks.

// B, G, R, 0 per pixel, top row first, rows dstPitch bytes apart (at least width * 4).
bool Yuv420ToRgb32(const Yuv420Image& src, uint8_t* dst, int32_t dstPitch, Path path = Path::Auto);
// B, G, R per pixel, rows dstPitch bytes apart (at least width * 3); bottomUp
// writes the last row first, as a BMP file stores it. Nothing is written
// between the end of a row and the next one.
bool Yuv420ToRgb24(const Yuv420Image& src, uint8_t* dst, int32_t dstPitch, bool bottomUp, Path path = Path::Auto);
// Y0 U Y1 V per pixel pair, rows dstPitch bytes apart (at least
// ((width + 1) / 2) * 4); an odd last pixel is written as a pair with itself.
bool Yuv420ToYuy2(const Yuv420Image& src, uint8_t* dst, int32_t dstPitch, Path path = Path::Auto);
// YV12 surface: height rows of Y (pitch dstPitch), then the V rows, then the
// U rows (pitch dstPitch / 2, which must hold (width + 1) / 2).
bool Yuv420ToYv12(const Yuv420Image& src, uint8_t* dst, int32_t dstPitch);

}  // namespace colorconv
