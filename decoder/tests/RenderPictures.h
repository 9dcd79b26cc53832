// Pictures for the rendering tests: colour bars and flat pictures in the
// decoders' format 1 (planar YUV 4:2:0, packed rows), with the colours the
// screen should show for them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder/ColorConvert.h"
#include "decoder/RenderRoot.h"
#include "platform/Types.h"

namespace render_test {

struct Yuv {
    uint8_t y, u, v;
};

// BT.601 video range.
inline Yuv ToYuv(int r, int g, int b) {
    const double y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0;
    const double u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0;
    const double v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0;
    return {uint8_t(std::lround(y)), uint8_t(std::lround(u)), uint8_t(std::lround(v))};
}

// White, yellow, cyan, green, magenta, red, blue, black.
inline const std::array<Yuv, 8>& BarColours() {
    static const std::array<Yuv, 8> bars = {
        ToYuv(255, 255, 255), ToYuv(255, 255, 0), ToYuv(0, 255, 255), ToYuv(0, 255, 0),
        ToYuv(255, 0, 255),   ToYuv(255, 0, 0),   ToYuv(0, 0, 255),   ToYuv(0, 0, 0)};
    return bars;
}

// What the system's own conversion makes of a YUV colour.
inline platform::Pixel Shown(const Yuv& c) {
    const colorconv::Bgr p = colorconv::ConvertPixel(c.y, c.u, c.v);
    return platform::RGB(p.r, p.g, p.b);
}

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;

    RenderPicture View() const {
        RenderPicture p;
        p.nWidth = width;
        p.nHeight = height;
        p.nFormat = 1;
        p.pData = data.data();
        return p;
    }
    uint8_t* Y() { return data.data(); }
    uint8_t* U() { return data.data() + size_t(width) * height; }
    uint8_t* V() { return U() + size_t((width + 1) / 2) * ((height + 1) / 2); }
};

// colourOf(x, y) gives the colour of luma sample (x, y); chroma takes the
// top-left sample of each 2 x 2 block.
template <typename F>
Picture MakePicture(int width, int height, F colourOf) {
    Picture p;
    p.width = width;
    p.height = height;
    p.data.resize(size_t(colorconv::PackedYuv420Size(width, height)));
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) p.Y()[size_t(y) * width + x] = colourOf(x, y).y;
    }
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const Yuv c = colourOf(2 * x, 2 * y);
            p.U()[size_t(y) * cw + x] = c.u;
            p.V()[size_t(y) * cw + x] = c.v;
        }
    }
    return p;
}

// Eight vertical bars of equal width (width a multiple of 16 keeps chroma inside a bar).
inline Picture ColourBars(int width, int height) {
    return MakePicture(width, height, [width](int x, int) { return BarColours()[size_t(x * 8 / width)]; });
}

inline Picture Flat(int width, int height, Yuv c) {
    return MakePicture(width, height, [c](int, int) { return c; });
}

inline bool Near(platform::Pixel a, platform::Pixel b, int tolerance) {
    return std::abs(int(platform::RedOf(a)) - int(platform::RedOf(b))) <= tolerance &&
           std::abs(int(platform::GreenOf(a)) - int(platform::GreenOf(b))) <= tolerance &&
           std::abs(int(platform::BlueOf(a)) - int(platform::BlueOf(b))) <= tolerance;
}

}  // namespace render_test
