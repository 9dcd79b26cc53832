// Colour conversion: the formula, every pixel of every row whatever the width,
// the SIMD paths equal to the scalar reference, and nothing written outside
// the rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoder/ColorConvert.h"

namespace {

using colorconv::Bgr;
using colorconv::Path;
using colorconv::Yuv420Image;

constexpr uint8_t kGuard = 0xC3;

// Known pixels worked out by hand from the formula. The last two need the
// high half to round towards minus infinity (as pmulhw does): truncating
// towards zero would give G 114 and B 74 for the mid grey-pink.
TEST(ColorFormula, KnownPixels) {
    struct Case {
        uint8_t y, u, v;
        uint8_t b, g, r;
    };
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0},        // video black
        {235, 128, 128, 255, 255, 255}, // video white
        {0, 128, 128, 0, 0, 0},         // below black clamps
        {255, 128, 128, 255, 255, 255}, // above white saturates
        {81, 90, 240, 0, 0, 254},       // BT.601 red
        {145, 54, 34, 0, 255, 0},       // green
        {41, 240, 110, 255, 0, 0},      // blue
        {255, 255, 255, 255, 125, 255}, // every term at its top
        {0, 0, 0, 0, 154, 0},           // every term at its bottom
        {128, 100, 160, 73, 113, 181},  // negative products floored
    };
    for (const Case& c : cases) {
        const Bgr p = colorconv::ConvertPixel(c.y, c.u, c.v);
        EXPECT_EQ(p.b, c.b) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(p.g, c.g) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        EXPECT_EQ(p.r, c.r) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    }
}

// The fixed-point formula is BT.601 video range: within 3 of the real-valued
// one for every input.
TEST(ColorFormula, CloseToBt601) {
    int worst = 0;
    const auto clamp = [](double x) { return std::min(255.0, std::max(0.0, x)); };
    for (int y = 0; y < 256; y += 3) {
        for (int u = 0; u < 256; u += 5) {
            for (int v = 0; v < 256; v += 7) {
                const double yy = std::max(y - 16, 0);
                const double uu = u - 128;
                const double vv = v - 128;
                const Bgr p = colorconv::ConvertPixel(uint8_t(y), uint8_t(u), uint8_t(v));
                worst = std::max(worst, int(std::lround(std::fabs(clamp(1.169 * yy + 1.602 * vv) - p.r))));
                worst = std::max(worst,
                                 int(std::lround(std::fabs(clamp(1.169 * yy - 0.393 * uu - 0.816 * vv) - p.g))));
                worst = std::max(worst, int(std::lround(std::fabs(clamp(1.169 * yy + 2.025 * uu) - p.b))));
            }
        }
    }
    EXPECT_LE(worst, 3);
}

// A random picture with padded rows, so that a kernel reading the wrong row
// or past the row's width picks up different bytes.
struct Picture {
    int width;
    int height;
    std::vector<uint8_t> y, u, v;
    Yuv420Image image;

    Picture(int w, int h, int padding, std::mt19937& random) : width(w), height(h) {
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        y.resize(size_t(w + padding) * h);
        u.resize(size_t(cw + padding) * ch);
        v.resize(size_t(cw + padding) * ch);
        for (auto* plane : {&y, &u, &v}) {
            for (auto& b : *plane) b = uint8_t(random());
        }
        image.pY = y.data();
        image.pU = u.data();
        image.pV = v.data();
        image.nYPitch = w + padding;
        image.nUVPitch = cw + padding;
        image.nWidth = w;
        image.nHeight = h;
    }
    uint8_t Y(int x, int r) const { return y[size_t(r) * image.nYPitch + x]; }
    uint8_t U(int x, int r) const { return u[size_t(r / 2) * image.nUVPitch + x / 2]; }
    uint8_t V(int x, int r) const { return v[size_t(r / 2) * image.nUVPitch + x / 2]; }
};

enum class Kind { Rgb32, Rgb24, Rgb24BottomUp, Yuy2 };

const char* KindName(Kind k) {
    switch (k) {
        case Kind::Rgb32: return "rgb32";
        case Kind::Rgb24: return "rgb24";
        case Kind::Rgb24BottomUp: return "rgb24 bottom-up";
        case Kind::Yuy2: return "yuy2";
    }
    return "?";
}

int RowBytes(Kind k, int width) {
    switch (k) {
        case Kind::Rgb32: return width * 4;
        case Kind::Rgb24:
        case Kind::Rgb24BottomUp: return width * 3;
        case Kind::Yuy2: return (width + 1) / 2 * 4;
    }
    return 0;
}

constexpr int kRowGuard = 7;  // bytes between rows that nothing may write

// Output of one conversion into rows followed by guard bytes.
std::vector<uint8_t> Convert(const Picture& p, Kind kind, Path path, bool* ok) {
    const int pitch = RowBytes(kind, p.width) + kRowGuard;
    std::vector<uint8_t> out(size_t(pitch) * p.height + 64, kGuard);
    switch (kind) {
        case Kind::Rgb32: *ok = colorconv::Yuv420ToRgb32(p.image, out.data(), pitch, path); break;
        case Kind::Rgb24: *ok = colorconv::Yuv420ToRgb24(p.image, out.data(), pitch, false, path); break;
        case Kind::Rgb24BottomUp: *ok = colorconv::Yuv420ToRgb24(p.image, out.data(), pitch, true, path); break;
        case Kind::Yuy2: *ok = colorconv::Yuv420ToYuy2(p.image, out.data(), pitch, path); break;
    }
    return out;
}

// What the output must be, pixel by pixel from the formula; "" when it is.
std::string CheckAgainstFormula(const Picture& p, Kind kind, const std::vector<uint8_t>& out) {
    const int rowBytes = RowBytes(kind, p.width);
    const int pitch = rowBytes + kRowGuard;
    for (int r = 0; r < p.height; ++r) {
        const int outRow = kind == Kind::Rgb24BottomUp ? p.height - 1 - r : r;
        const uint8_t* d = out.data() + size_t(outRow) * pitch;
        for (int x = 0; x < p.width; ++x) {
            std::vector<uint8_t> want;
            if (kind == Kind::Yuy2) {
                if (x % 2 == 1) continue;
                const uint8_t y1 = x + 1 < p.width ? p.Y(x + 1, r) : p.Y(x, r);
                want = {p.Y(x, r), p.U(x, r), y1, p.V(x, r)};
                d = out.data() + size_t(outRow) * pitch + 2 * x;
            } else {
                const Bgr c = colorconv::ConvertPixel(p.Y(x, r), p.U(x, r), p.V(x, r));
                const int bpp = kind == Kind::Rgb32 ? 4 : 3;
                want = {c.b, c.g, c.r};
                if (bpp == 4) want.push_back(0);
                d = out.data() + size_t(outRow) * pitch + size_t(x) * bpp;
            }
            for (size_t i = 0; i < want.size(); ++i) {
                if (d[i] != want[i]) {
                    return "pixel " + std::to_string(x) + " of row " + std::to_string(r) + " byte " + std::to_string(i);
                }
            }
        }
        const uint8_t* guard = out.data() + size_t(outRow) * pitch + rowBytes;
        for (int i = 0; i < kRowGuard; ++i) {
            if (guard[i] != kGuard) return "written past row " + std::to_string(r);
        }
    }
    for (size_t i = size_t(pitch) * p.height; i < out.size(); ++i) {
        if (out[i] != kGuard) return "written past the last row";
    }
    return "";
}

const int kWidths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 703, 704, 1921};
const int kHeights[] = {1, 2, 3, 5, 16, 17};

// The scalar reference converts every pixel of every row, odd sizes included,
// and writes nothing between or after the rows.
TEST(ColorConvert, ScalarFollowsTheFormulaForEveryPixel) {
    std::mt19937 random(1);
    for (int w : kWidths) {
        for (int h : kHeights) {
            const Picture p(w, h, 5, random);
            for (Kind kind : {Kind::Rgb32, Kind::Rgb24, Kind::Rgb24BottomUp, Kind::Yuy2}) {
                bool ok = false;
                const auto out = Convert(p, kind, Path::Scalar, &ok);
                ASSERT_TRUE(ok);
                ASSERT_EQ(CheckAgainstFormula(p, kind, out), "") << KindName(kind) << " " << w << "x" << h;
            }
        }
    }
}

// SSE2 and AVX2 (forced) give the scalar bytes exactly, on random pictures of
// many sizes, with padded source rows; so does Auto.
TEST(ColorConvert, SimdPathsEqualTheScalarReference) {
    std::mt19937 random(2);
    for (Path path : {Path::Sse2, Path::Avx2, Path::Auto}) {
        if (!colorconv::PathAvailable(path)) {
            std::printf("path %s not available on this CPU, not tested\n", colorconv::PathName(path));
            continue;
        }
        for (int w : kWidths) {
            for (int h : kHeights) {
                const Picture p(w, h, (w * 7 + h) % 19, random);
                for (Kind kind : {Kind::Rgb32, Kind::Rgb24, Kind::Rgb24BottomUp, Kind::Yuy2}) {
                    bool okScalar = false;
                    bool okSimd = false;
                    const auto want = Convert(p, kind, Path::Scalar, &okScalar);
                    const auto got = Convert(p, kind, path, &okSimd);
                    ASSERT_TRUE(okScalar && okSimd);
                    ASSERT_TRUE(got == want) << colorconv::PathName(path) << " " << KindName(kind) << " " << w << "x"
                                             << h;
                }
            }
        }
    }
}

TEST(ColorConvert, PathsAreReported) {
    EXPECT_TRUE(colorconv::PathAvailable(Path::Scalar));
#if defined(__x86_64__)
    EXPECT_TRUE(colorconv::PathAvailable(Path::Sse2));
    __builtin_cpu_init();
    EXPECT_EQ(colorconv::PathAvailable(Path::Avx2), bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(colorconv::BestPath(), __builtin_cpu_supports("avx2") ? Path::Avx2 : Path::Sse2);
#endif
}

// The picture decoder's format 1: 704 x 576 is 608256 bytes, U after Y, V after U.
TEST(ColorConvert, PackedPictureLayout) {
    EXPECT_EQ(colorconv::PackedYuv420Size(704, 576), 608256);
    EXPECT_EQ(colorconv::PackedYuv420Size(703, 575), 703 * 575 + 2 * 352 * 288);
    EXPECT_EQ(colorconv::PackedYuv420Size(0, 576), 0);
    std::vector<uint8_t> pic(608256);
    const Yuv420Image img = colorconv::PackedYuv420(pic.data(), 704, 576);
    EXPECT_EQ(img.pU - pic.data(), 405504);
    EXPECT_EQ(img.pV - pic.data(), 405504 + 101376);
    EXPECT_EQ(img.nYPitch, 704);
    EXPECT_EQ(img.nUVPitch, 352);
    // Planes told apart: a Y-only ramp, blue-ish U, red-ish V.
    for (int i = 0; i < 405504; ++i) pic[i] = uint8_t(16 + (i % 704) % 200);
    std::fill(pic.begin() + 405504, pic.begin() + 507904, uint8_t(200));
    std::fill(pic.begin() + 507904, pic.end(), uint8_t(60));
    std::vector<uint8_t> rgb(size_t(704) * 576 * 4);
    ASSERT_TRUE(colorconv::Yuv420ToRgb32(img, rgb.data(), 704 * 4));
    const Bgr c = colorconv::ConvertPixel(16 + 100, 200, 60);
    const uint8_t* px = &rgb[(size_t(575) * 704 + 100) * 4];
    EXPECT_EQ(px[0], c.b);
    EXPECT_EQ(px[1], c.g);
    EXPECT_EQ(px[2], c.r);
    EXPECT_GT(c.b, c.r);  // U high and V low: blue wins, so swapped planes would show
}

// YV12: Y rows, then V rows, then U rows, chroma pitch half the luma pitch.
TEST(ColorConvert, Yv12CopyLayout) {
    std::mt19937 random(3);
    for (int w : {1, 3, 16, 17, 704}) {
        for (int h : {1, 2, 5, 576}) {
            const Picture p(w, h, 3, random);
            const int pitch = ((w + 1) / 2) * 2 + 10;
            const int cw = (w + 1) / 2;
            const int ch = (h + 1) / 2;
            const size_t total = size_t(pitch) * h + size_t(pitch / 2) * ch * 2;
            std::vector<uint8_t> out(total + 32, kGuard);
            ASSERT_TRUE(colorconv::Yuv420ToYv12(p.image, out.data(), pitch));
            bool same = true;
            for (int r = 0; r < h; ++r) {
                for (int x = 0; x < pitch; ++x) {
                    const uint8_t got = out[size_t(r) * pitch + x];
                    same = same && got == (x < w ? p.Y(x, r) : kGuard);
                }
            }
            const uint8_t* vPlane = out.data() + size_t(pitch) * h;
            const uint8_t* uPlane = vPlane + size_t(pitch / 2) * ch;
            for (int r = 0; r < ch; ++r) {
                for (int x = 0; x < pitch / 2; ++x) {
                    same = same && vPlane[size_t(r) * (pitch / 2) + x] == (x < cw ? p.V(2 * x, 2 * r) : kGuard);
                    same = same && uPlane[size_t(r) * (pitch / 2) + x] == (x < cw ? p.U(2 * x, 2 * r) : kGuard);
                }
            }
            for (size_t i = total; i < out.size(); ++i) same = same && out[i] == kGuard;
            EXPECT_TRUE(same) << w << "x" << h;
        }
    }
}

// Bad arguments are refused before anything is written.
TEST(ColorConvert, BadArgumentsWriteNothing) {
    std::mt19937 random(4);
    const Picture good(16, 4, 0, random);
    struct Case {
        const char* what;
        Yuv420Image image;
        int rgbPitch;
    };
    std::vector<Case> cases;
    const auto with = [&](const char* what, auto change, int pitch = 64) {
        Case c{what, good.image, pitch};
        change(c.image);
        cases.push_back(c);
    };
    with("null Y", [](Yuv420Image& i) { i.pY = nullptr; });
    with("null U", [](Yuv420Image& i) { i.pU = nullptr; });
    with("null V", [](Yuv420Image& i) { i.pV = nullptr; });
    with("width 0", [](Yuv420Image& i) { i.nWidth = 0; });
    with("negative height", [](Yuv420Image& i) { i.nHeight = -4; });
    with("luma pitch below width", [](Yuv420Image& i) { i.nYPitch = 15; });
    with("chroma pitch below half width", [](Yuv420Image& i) { i.nUVPitch = 7; });
    with("output pitch below the row", [](Yuv420Image&) {}, 63);
    std::vector<uint8_t> out(4096, kGuard);
    for (const Case& c : cases) {
        EXPECT_FALSE(colorconv::Yuv420ToRgb32(c.image, out.data(), c.rgbPitch)) << c.what;
        EXPECT_FALSE(colorconv::Yuv420ToRgb24(c.image, out.data(), c.rgbPitch * 3 / 4, false)) << c.what;
        EXPECT_FALSE(colorconv::Yuv420ToYuy2(c.image, out.data(), c.rgbPitch / 2)) << c.what;
        EXPECT_FALSE(colorconv::Yuv420ToYv12(c.image, out.data(), c.rgbPitch / 4)) << c.what;
        for (uint8_t b : out) ASSERT_EQ(b, kGuard) << c.what;
    }
    EXPECT_FALSE(colorconv::Yuv420ToRgb32(good.image, nullptr, 64));
    EXPECT_TRUE(colorconv::Yuv420ToRgb32(good.image, out.data(), 64));
}

}  // namespace
