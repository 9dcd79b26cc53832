// The display device and the DIB stretch: surface layouts, locking rules,
// lost surfaces, clipping of blits onto the desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/Display.h"
#include "platform/Surface.h"
#include "platform/Window.h"

using namespace platform;

namespace {

// Every desktop pixel starts as this colour, so a pixel still holding it was not drawn.
constexpr Pixel kBackground = RGB(10, 200, 90);

class DisplayTest : public ::testing::Test {
protected:
    // Each test starts from a reset window system and default display config on a 400x300 desktop
    // filled with kBackground under its lock, then creates the device.
    void SetUp() override {
        ResetWindowSystemForTests();
        SetDisplayConfig(DisplayConfig{});
        Desktop& d = Desktop::instance();
        d.resize(400, 300);
        auto lock = d.lock();
        FillRect(d.screenView(), Rect{0, 0, 400, 300}, kBackground);
        ASSERT_EQ(DisplayDevice::Create(&device_), DisplayResult::Ok);
    }
    void TearDown() override {
        // The device is released before the window system is reset.
        device_.reset();
        ResetWindowSystemForTests();
        SetDisplayConfig(DisplayConfig{});
    }
    std::shared_ptr<DisplayDevice> device_;
};

TEST_F(DisplayTest, SurfaceLayoutsLockAndFill) {
    // minPitch is the fewest bytes a row needs: Rgb32 4 per pixel (132), Yuy2 4 per pixel pair
    // with 33 pixels making 17 pairs (68), and Yv12 34 because its chroma rows use half the pitch
    // and must hold 17 samples.
    const struct {
        SurfaceKind kind;
        int width, height;
        int minPitch;
    } cases[] = {
        {SurfaceKind::Rgb32, 33, 7, 33 * 4},
        {SurfaceKind::Yuy2, 33, 7, 17 * 4},
        {SurfaceKind::Yv12, 33, 7, 34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(SurfaceKindName(c.kind));
        std::unique_ptr<DisplaySurface> s;
        ASSERT_EQ(device_->CreateSurface(c.kind, c.width, c.height, &s), DisplayResult::Ok);
        ASSERT_EQ(s->ColorFill(nullptr, RGB(255, 0, 0)), DisplayResult::Ok);
        LockedSurface l;
        ASSERT_EQ(s->Lock(&l), DisplayResult::Ok);
        EXPECT_GE(l.pitch, c.minPitch);
        // Pitches are multiples of 64, so the 132-byte Rgb32 row gets at least 192.
        EXPECT_EQ(l.pitch % 64, 0);
        LockedSurface again;
        // A locked surface refuses a second lock and any fill until Unlock.
        EXPECT_EQ(s->Lock(&again), DisplayResult::SurfaceBusy);
        EXPECT_EQ(s->ColorFill(nullptr, 0), DisplayResult::SurfaceBusy);
        // Red in each layout (BT.601 video range: Y 81, U 90, V 240), at the last row's last sample.
        const auto near = [](int value, int expected) { return std::abs(value - expected) <= 1; };
        // Start of the last row of the first plane, at pitch bytes per row.
        const uint8_t* last = l.bits + size_t(c.height - 1) * l.pitch;
        if (c.kind == SurfaceKind::Rgb32) {
            uint32_t p;
            std::memcpy(&p, last + (c.width - 1) * 4, 4);
            EXPECT_EQ(p & 0xFFFFFF, RGB(255, 0, 0));
        } else if (c.kind == SurfaceKind::Yuy2) {
            // Yuy2 stores each pixel pair as Y0 U Y1 V; pixel 32 is in pair 16, at byte 64.
            EXPECT_PRED2(near, last[16 * 4], 81);      // Y0
            EXPECT_PRED2(near, last[16 * 4 + 1], 90);  // U
            EXPECT_PRED2(near, last[16 * 4 + 2], 81);  // Y1
            EXPECT_PRED2(near, last[16 * 4 + 3], 240); // V
        } else {
            // Yv12: the row's last luma byte is column 32.
            EXPECT_PRED2(near, last[c.width - 1], 81);
            // Chroma rows hold pitch/2 bytes, and 7 luma rows need (7+1)/2 = 4 chroma rows, so U
            // starts four half-rows after V; row 3, sample 16 is the last chroma sample.
            const uint8_t* v = l.bits + size_t(l.pitch) * c.height;  // V rows come first
            const uint8_t* u = v + size_t(l.pitch / 2) * 4;
            EXPECT_PRED2(near, v[3 * (l.pitch / 2) + 16], 240);
            EXPECT_PRED2(near, u[3 * (l.pitch / 2) + 16], 90);
        }
        EXPECT_EQ(s->Unlock(), DisplayResult::Ok);
        // A second Unlock reports NotLocked.
        EXPECT_EQ(s->Unlock(), DisplayResult::NotLocked);
        SurfaceView dc;
        // Only Rgb32 hands out a DC; the YUV layouts report Unsupported.
        EXPECT_EQ(s->GetDC(&dc), c.kind == SurfaceKind::Rgb32 ? DisplayResult::Ok : DisplayResult::Unsupported);
        if (c.kind == SurfaceKind::Rgb32) {
            EXPECT_EQ(s->Lock(&l), DisplayResult::SurfaceBusy) << "locked while its DC is out";
            EXPECT_EQ(s->ReleaseDC(), DisplayResult::Ok);
        }
    }
    std::unique_ptr<DisplaySurface> s;
    // Zero width and a width of 9000 are both rejected.
    EXPECT_EQ(device_->CreateSurface(SurfaceKind::Yv12, 0, 10, &s), DisplayResult::InvalidParams);
    EXPECT_EQ(device_->CreateSurface(SurfaceKind::Yv12, 9000, 10, &s), DisplayResult::InvalidParams);
    DisplayConfig noYuy2;
    noYuy2.yuy2 = false;
    SetDisplayConfig(noYuy2);
    EXPECT_EQ(device_->CreateSurface(SurfaceKind::Yuy2, 16, 16, &s), DisplayResult::UnsupportedFormat);
    // This config makes the device report noHardware; Rgb32 surfaces still work there.
    SetDisplayConfig(DisplayConfig{false, true, true, true});
    EXPECT_TRUE(device_->GetCaps().noHardware);
    EXPECT_EQ(device_->CreateSurface(SurfaceKind::Yv12, 16, 16, &s), DisplayResult::UnsupportedFormat)
        << "emulation has no FourCC surfaces";
    EXPECT_EQ(device_->CreateSurface(SurfaceKind::Rgb32, 16, 16, &s), DisplayResult::Ok);
}

TEST_F(DisplayTest, BlitsOntoThePrimaryStayInTheClipperWindow) {
    // The client rectangle covers (100,50) up to but not including (300,150), as the checks at
    // 299,149 and 300,149 show.
    HWND hwnd = CreateWindow({"w", nullptr, {100, 50, 300, 150}, true, {}});
    std::unique_ptr<DisplaySurface> primary, picture, yuv;
    ASSERT_EQ(device_->CreatePrimarySurface(&primary), DisplayResult::Ok);
    ASSERT_EQ(device_->CreateSurface(SurfaceKind::Rgb32, 20, 10, &picture), DisplayResult::Ok);
    ASSERT_EQ(device_->CreateSurface(SurfaceKind::Yv12, 20, 10, &yuv), DisplayResult::Ok);
    ASSERT_EQ(picture->ColorFill(nullptr, RGB(255, 0, 0)), DisplayResult::Ok);
    std::shared_ptr<DisplayClipper> clipper;
    ASSERT_EQ(device_->CreateClipper(&clipper), DisplayResult::Ok);
    clipper->SetWindow(hwnd);
    ASSERT_EQ(primary->SetClipper(clipper), DisplayResult::Ok);

    // Asked to cover far more than the window: only the window changes.
    const Rect huge{0, 0, 400, 300};
    // With the clipper on the window, even a blit aimed at the whole desktop writes only inside
    // the window.
    ASSERT_EQ(primary->Blt(&huge, *picture), DisplayResult::Ok);
    Desktop& d = Desktop::instance();
    EXPECT_EQ(d.pixel(100, 50), RGB(255, 0, 0));
    EXPECT_EQ(d.pixel(299, 149), RGB(255, 0, 0));
    EXPECT_EQ(d.pixel(99, 50), kBackground);
    EXPECT_EQ(d.pixel(300, 149), kBackground);
    EXPECT_EQ(d.pixel(100, 150), kBackground);
    // A null rectangle fills the whole surface, and that fill is clipped to the window too.
    ASSERT_EQ(primary->ColorFill(nullptr, 0), DisplayResult::Ok);
    EXPECT_EQ(d.pixel(200, 100), 0u);
    EXPECT_EQ(d.pixel(99, 100), kBackground);

    // Only whole RGB destinations take blits; a surface cannot be blitted onto itself.
    EXPECT_EQ(yuv->Blt(nullptr, *picture), DisplayResult::Unsupported);
    EXPECT_EQ(picture->Blt(nullptr, *picture), DisplayResult::InvalidParams);
    // The primary cannot be a blit source.
    EXPECT_EQ(picture->Blt(nullptr, *primary), DisplayResult::InvalidParams);
    const Rect outside{10, 5, 30, 15};
    // The destination rectangle reaches column 30 of a 20-pixel-wide surface, so it is rejected.
    EXPECT_EQ(picture->Blt(&outside, *yuv), DisplayResult::InvalidParams);

    // A destroyed window leaves nothing to draw on.
    DestroyWindow(hwnd);
    // With the window gone the blit still returns Ok but draws nothing, so the earlier black
    // stays.
    ASSERT_EQ(primary->Blt(&huge, *picture), DisplayResult::Ok);
    EXPECT_EQ(d.pixel(200, 100), 0u);
}

// Bilinear sampling at pixel centres, in doubles: what the blitter must match.
Pixel ReferenceBilinear(const std::vector<Pixel>& src, int sw, int sh, int dw, int dh, int x, int y) {
    // Maps destination index i to a source position by matching pixel centres, clamps it into [0,
    // from-1], takes a as its floor, b as the next sample held at the edge, and f as b's weight;
    // for 37 to 101 at i=0, pos=0.5*37/101-0.5, about -0.32, clamps to 0. Same sizes give pos=i
    // and f=0, a plain copy.
    const auto axis = [](int i, int from, int to, int* a, int* b, double* f) {
        double pos = (i + 0.5) * from / to - 0.5;
        pos = std::clamp(pos, 0.0, double(from - 1));
        *a = int(pos);
        *b = std::min(*a + 1, from - 1);
        *f = pos - *a;
    };
    int x0, x1, y0, y1;
    double fx, fy;
    axis(x, sw, dw, &x0, &x1, &fx);
    axis(y, sh, dh, &y0, &y1, &fy);
    // Each of the three 8-bit channels is interpolated across x, then y, and rounded once; the top
    // byte stays zero.
    Pixel out = 0;
    for (int shift : {0, 8, 16}) {
        const auto c = [&](int xx, int yy) { return double((src[size_t(yy) * sw + xx] >> shift) & 0xFF); };
        const double top = c(x0, y0) * (1 - fx) + c(x1, y0) * fx;
        const double bottom = c(x0, y1) * (1 - fx) + c(x1, y1) * fx;
        out |= Pixel(std::lround(top * (1 - fy) + bottom * fy)) << shift;
    }
    return out;
}

TEST_F(DisplayTest, ScalingIsBilinearAtPixelCentres) {
    const struct {
        int sw, sh, dw, dh;
    } cases[] = {
        {37, 23, 37, 23},   // same size: a copy
        {37, 23, 101, 61},  // larger, odd sizes (the SIMD loops' tails)
        {37, 23, 18, 11},   // smaller
        {37, 23, 200, 7},   // wider and flatter: the two passes in either order
        {37, 23, 5, 90},
        {1, 1, 9, 4},       // one pixel: no second sample to read
        {1, 23, 3, 40},
        {37, 1, 50, 3},
    };
    // Fixed seed, so each run draws the same pixels.
    std::mt19937 random(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        std::unique_ptr<DisplaySurface> src, dst;
        ASSERT_EQ(device_->CreateSurface(SurfaceKind::Rgb32, c.sw, c.sh, &src), DisplayResult::Ok);
        ASSERT_EQ(device_->CreateSurface(SurfaceKind::Rgb32, c.dw, c.dh, &dst), DisplayResult::Ok);
        std::vector<Pixel> pixels(size_t(c.sw) * c.sh);
        LockedSurface l;
        ASSERT_EQ(src->Lock(&l), DisplayResult::Ok);
        for (int y = 0; y < c.sh; ++y) {
            for (int x = 0; x < c.sw; ++x) {
                // Only 24 bits are set, matching the three channels the reference computes.
                pixels[size_t(y) * c.sw + x] = Pixel(random()) & 0xFFFFFF;
                // Each row is written at its pitch offset, since the pitch can exceed width*4.
                std::memcpy(l.bits + size_t(y) * l.pitch + x * 4, &pixels[size_t(y) * c.sw + x], 4);
            }
        }
        src->Unlock();
        // A null destination rectangle stretches the source over the whole destination.
        ASSERT_EQ(dst->Blt(nullptr, *src), DisplayResult::Ok);
        ASSERT_EQ(dst->Lock(&l), DisplayResult::Ok);
        // Largest per-channel difference over the whole destination.
        int worst = 0;
        for (int y = 0; y < c.dh; ++y) {
            for (int x = 0; x < c.dw; ++x) {
                Pixel got;
                std::memcpy(&got, l.bits + size_t(y) * l.pitch + x * 4, 4);
                const Pixel want = ReferenceBilinear(pixels, c.sw, c.sh, c.dw, c.dh, x, y);
                for (int shift : {0, 8, 16}) {
                    worst = std::max(worst, std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)));
                }
            }
        }
        dst->Unlock();
        // Weights are 1/256 steps and each pass rounds once.
        EXPECT_LE(worst, 2);
    }
}

// An unclipped blit records what the target shows; the same blit through a smaller window must
// show the same pixels inside it, so clipping cuts the picture rather than rescaling it into the
// window.
TEST_F(DisplayTest, ClippedBlitShowsThatPartOfTheWholePicture) {
    std::unique_ptr<DisplaySurface> primary, picture;
    ASSERT_EQ(device_->CreatePrimarySurface(&primary), DisplayResult::Ok);
    ASSERT_EQ(device_->CreateSurface(SurfaceKind::Rgb32, 64, 48, &picture), DisplayResult::Ok);
    LockedSurface l;
    ASSERT_EQ(picture->Lock(&l), DisplayResult::Ok);
    std::mt19937 random(5);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            const Pixel p = Pixel(random()) & 0xFFFFFF;
            std::memcpy(l.bits + size_t(y) * l.pitch + x * 4, &p, 4);
        }
    }
    picture->Unlock();
    // The first target is larger than the 64x48 picture, the second (50x40) smaller.
    for (const Rect& target : {Rect{20, 30, 170, 130}, Rect{200, 150, 250, 190}}) {  // grown and shrunk alike
        SCOPED_TRACE(std::to_string(target.left));
        ASSERT_EQ(primary->Blt(&target, *picture), DisplayResult::Ok);
        std::vector<Pixel> whole;
        Desktop& d = Desktop::instance();
        for (int y = target.top; y < target.bottom; ++y) {
            for (int x = target.left; x < target.right; ++x) whole.push_back(d.pixel(x, y));
        }
        // The same blit through a window that shows an inner part of it.
        HWND parent = CreateWindow({"p", nullptr,
                                    {target.left + 13, target.top + 7, target.left + target.width() * 3 / 4,
                                     target.top + target.height() * 3 / 4},
                                    true, {}});
        // The window starts 13 and 7 pixels inside the target and ends at three quarters of its
        // size; for {20,30,170,130} that is {33,37,132,105}.
        std::shared_ptr<DisplayClipper> clipper;
        ASSERT_EQ(device_->CreateClipper(&clipper), DisplayResult::Ok);
        clipper->SetWindow(parent);
        ASSERT_EQ(primary->SetClipper(clipper), DisplayResult::Ok);
        // The clipped fill blacks out only the window, so outside it the first, unclipped picture
        // remains.
        ASSERT_EQ(primary->ColorFill(nullptr, 0), DisplayResult::Ok);
        ASSERT_EQ(primary->Blt(&target, *picture), DisplayResult::Ok);
        // The window's visible part in desktop coordinates, the same space as target.
        const Rect shown = GetVisibleScreenRect(parent);
        int differing = 0;
        for (int y = shown.top; y < shown.bottom; ++y) {
            for (int x = shown.left; x < shown.right; ++x) {
                differing += d.pixel(x, y) != whole[size_t(y - target.top) * target.width() + (x - target.left)];
            }
        }
        EXPECT_EQ(differing, 0);
        EXPECT_EQ(d.pixel(shown.left - 1, shown.top), whole[size_t(shown.top - target.top) * target.width() +
                                                             (shown.left - 1 - target.left)])
            << "outside the window the unclipped blit stays";
        // Dropping the clipper and window lets the next target's first blit run unclipped.
        primary->SetClipper(nullptr);
        DestroyWindow(parent);
    }
}

// Lost surfaces answer lock, blit and IsLost with SurfaceLost; Restore brings back one surface
// with black contents, and RestoreAllSurfaces brings back the rest, primary included.
TEST_F(DisplayTest, LostSurfacesRefuseUntilRestored) {
    std::unique_ptr<DisplaySurface> primary, a, b;
    ASSERT_EQ(device_->CreatePrimarySurface(&primary), DisplayResult::Ok);
    ASSERT_EQ(device_->CreateSurface(SurfaceKind::Rgb32, 8, 8, &a), DisplayResult::Ok);
    ASSERT_EQ(device_->CreateSurface(SurfaceKind::Yv12, 8, 8, &b), DisplayResult::Ok);
    ASSERT_EQ(a->ColorFill(nullptr, RGB(1, 2, 3)), DisplayResult::Ok);
    LoseAllDisplaySurfaces();
    LockedSurface l;
    EXPECT_EQ(a->Lock(&l), DisplayResult::SurfaceLost);
    EXPECT_EQ(b->IsLost(), DisplayResult::SurfaceLost);
    EXPECT_EQ(primary->Blt(nullptr, *a), DisplayResult::SurfaceLost);
    EXPECT_EQ(a->Restore(), DisplayResult::Ok);
    ASSERT_EQ(a->Lock(&l), DisplayResult::Ok);
    uint32_t p;
    std::memcpy(&p, l.bits, 4);
    EXPECT_EQ(p, 0u) << "contents come back black";
    a->Unlock();
    EXPECT_EQ(b->IsLost(), DisplayResult::SurfaceLost) << "one restore does not restore the others";
    // One RestoreAllSurfaces call adds one to the count, though it brings back at least two
    // surfaces here.
    const uint64_t restores = GetDisplayCounts().restores;
    EXPECT_EQ(device_->RestoreAllSurfaces(), DisplayResult::Ok);
    EXPECT_EQ(b->IsLost(), DisplayResult::Ok);
    EXPECT_EQ(primary->IsLost(), DisplayResult::Ok);
    EXPECT_EQ(GetDisplayCounts().restores, restores + 1);
}

TEST_F(DisplayTest, VerticalBlankWaitEndsWithinARefresh) {
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(device_->WaitForVerticalBlank(), DisplayResult::Ok);
        // Each of three waits must end within 200 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    }
}

TEST_F(DisplayTest, StretchDIBitsReadsRowsInTheOrderTheHeaderSays) {
    // The client area is 4 wide and 8 high, so each of the 2x2 source pixels covers a 2x4 block.
    HWND hwnd = CreateWindow({"w", nullptr, {10, 10, 14, 18}, true, {}});  // 4 x 8
    // Two rows as stored: red first, then blue.
    const Pixel bits[2 * 2] = {RGB(255, 0, 0), RGB(255, 0, 0), RGB(0, 0, 255), RGB(0, 0, 255)};
    BITMAPINFOHEADER h;
    h.biWidth = 2;
    h.biHeight = 2;  // bottom-up: the stored first row is the bottom one
    Desktop& d = Desktop::instance();
    // Returns 2 for this two-row bitmap; 0 means refused.
    ASSERT_EQ(StretchDIBits(hwnd, GetClientRect(hwnd), h, bits), 2);
    // Bottom-up storage puts the blue row at the top: rows 10 to 13 are blue, 14 to 17 red.
    EXPECT_EQ(d.pixel(10, 10), RGB(0, 0, 255));
    EXPECT_EQ(d.pixel(13, 13), RGB(0, 0, 255));
    EXPECT_EQ(d.pixel(10, 14), RGB(255, 0, 0));
    EXPECT_EQ(d.pixel(13, 17), RGB(255, 0, 0));
    // Column 14 is just outside the client area, so nothing was drawn there.
    EXPECT_EQ(d.pixel(14, 17), kBackground);
    h.biHeight = -2;  // top-down
    ASSERT_EQ(StretchDIBits(hwnd, GetClientRect(hwnd), h, bits), 2);
    EXPECT_EQ(d.pixel(10, 10), RGB(255, 0, 0));
    EXPECT_EQ(d.pixel(13, 17), RGB(0, 0, 255));
    h.biBitCount = 24;
    // Only 32-bit pixels are accepted; other depths return 0.
    EXPECT_EQ(StretchDIBits(hwnd, GetClientRect(hwnd), h, bits), 0);
    h.biBitCount = 32;
    // A null window or null bits also return 0.
    EXPECT_EQ(StretchDIBits(nullptr, GetClientRect(hwnd), h, bits), 0);
    EXPECT_EQ(StretchDIBits(hwnd, GetClientRect(hwnd), h, nullptr), 0);
}

}  // namespace
