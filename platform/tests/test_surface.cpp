// Drawing: fills, blits and text, clipped to windows on the desktop.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Surface.h"
#include "platform/Window.h"

using namespace platform;

namespace {

// The scans compare pixels for exact equality with these values.
constexpr Pixel kRed = RGB(255, 0, 0);
constexpr Pixel kWhite = RGB(255, 255, 255);

class SurfaceTest : public ::testing::Test {
protected:
    // Each test starts with an empty window tree and a 640x480 desktop with every pixel 0.
    void SetUp() override {
        ResetWindowSystemForTests();
        Desktop::instance().resize(640, 480);
    }
    void TearDown() override { ResetWindowSystemForTests(); }

    // Every desktop pixel that differs from black, checked against the allowed area.
    struct Scan {
        int inside = 0;
        int outside = 0;
        int exact = 0;  // pixels of exactly the drawing colour
        Rect bounds;    // of everything drawn
    };
    // Visits every desktop pixel, skips those equal to 0, and counts the rest as inside or outside
    // the allowed rectangle. Bounds start inverted so the first lit pixel sets them, and right and
    // bottom are exclusive because of the x + 1 and y + 1.
    static Scan scan(const Rect& allowed, Pixel color) {
        Scan s;
        s.bounds = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        Desktop& d = Desktop::instance();
        for (int y = 0; y < d.height(); ++y) {
            for (int x = 0; x < d.width(); ++x) {
                const Pixel p = d.pixel(x, y);
                if (p == 0) continue;
                (allowed.contains(x, y) ? s.inside : s.outside)++;
                if (p == color) ++s.exact;
                s.bounds = {std::min(s.bounds.left, x), std::min(s.bounds.top, y),
                            std::max(s.bounds.right, x + 1), std::max(s.bounds.bottom, y + 1)};
            }
        }
        return s;
    }
};

}  // namespace

// The child sits at {150,100,300,250} in parent coordinates, which is {200,150,350,300} on screen.
// The parent's edge at 250,200 clips this to a 50x50 visible square. The oversized fill is clipped
// to exactly that square.
TEST_F(SurfaceTest, FillInAChildDrawsOnlyItsVisiblePart) {
    HWND parent = CreateWindow({"parent", nullptr, {50, 50, 250, 200}, true, {}});
    HWND child = CreateWindow({"child", parent, {150, 100, 300, 250}, true, {}});
    // The desktop generation counter must increase after a draw.
    const uint64_t before = Desktop::instance().generation();
    ASSERT_TRUE(WindowFillRect(child, {-10, -10, 500, 500}, kRed));
    EXPECT_GT(Desktop::instance().generation(), before);
    const Rect visible{200, 150, 250, 200};
    ASSERT_EQ(GetVisibleScreenRect(child), visible);
    const Scan s = scan(visible, kRed);
    EXPECT_EQ(s.inside, 50 * 50);
    EXPECT_EQ(s.outside, 0);
    EXPECT_EQ(s.exact, 50 * 50);

    // What the child shows: its client area, with the hidden part as 0.
    int w = 0, h = 0;
    // readWindow returns the whole 150x150 client area in row-major order. Only the top-left 50x50
    // is visible, so index 49*150+49 is red while the next column and the next row are 0.
    const auto pixels = Desktop::instance().readWindow(child, &w, &h);
    ASSERT_EQ(w, 150);
    ASSERT_EQ(h, 150);
    ASSERT_EQ(pixels.size(), 150u * 150u);
    EXPECT_EQ(pixels[0], kRed);
    EXPECT_EQ(pixels[49 * 150 + 49], kRed);
    EXPECT_EQ(pixels[49 * 150 + 50], 0u);
    EXPECT_EQ(pixels[50 * 150 + 0], 0u);

    // Hidden: nothing is drawn.
    Desktop::instance().resize(640, 480);
    ShowWindow(parent, false);
    // Drawing into a window whose parent is hidden still returns true but puts nothing on screen.
    EXPECT_TRUE(WindowFillRect(child, {0, 0, 150, 150}, kRed));
    // With an empty allowed rectangle, the outside count includes every lit pixel.
    EXPECT_EQ(scan({}, kRed).outside, 0);
    EXPECT_FALSE(WindowFillRect(nullptr, {0, 0, 10, 10}, kRed));
    DestroyWindow(parent);
    // Once the parent is destroyed the child handle is unusable: drawing fails and readWindow
    // reports a width of 0.
    EXPECT_FALSE(WindowFillRect(child, {0, 0, 10, 10}, kRed));
    EXPECT_TRUE(Desktop::instance().readWindow(child, &w, &h).empty());
    EXPECT_EQ(w, 0);
}

TEST_F(SurfaceTest, TextRendersInsideTheWindowOnly) {
    // The child maps to {120,110,500,160} on screen, and the parent clips it at x = 300.
    HWND parent = CreateWindow({"parent", nullptr, {100, 100, 300, 160}, true, {}});
    HWND child = CreateWindow({"child", parent, {20, 10, 400, 60}, true, {}});
    const Rect visible = GetVisibleScreenRect(child);
    ASSERT_EQ(visible, (Rect{120, 110, 300, 160}));
    const FontSpec font{"Arial", 40, false};
    // Long enough to run past the parent's right edge.
    const int advance = WindowDrawText(child, 4, 2, "Hello clipped world", font, kWhite);
    EXPECT_GT(advance, 180);
    const Scan s = scan(visible, kWhite);
    EXPECT_GT(s.inside, 200);
    EXPECT_EQ(s.outside, 0);
    EXPECT_GT(s.exact, 20) << "solid stems should be exactly the text colour";
    // A right bound equal to the visible edge shows the text was drawn right up to the clip and no
    // further.
    EXPECT_EQ(s.bounds.right, visible.right) << "text should reach the clip edge";
}

// Widths grow with the cell height, bold is never narrower, an empty string measures 0, and an
// unknown face measures the same as Arial.
TEST_F(SurfaceTest, TextMetricsFollowTheCellHeight) {
    const FontSpec arial14{"Arial", 14, false};
    const int hello = MeasureText("Hello", arial14);
    // Arial "Hello" is about 2.28 em; a 14-pixel cell is about a 12.5-pixel em.
    EXPECT_GE(hello, 22);
    EXPECT_LE(hello, 36);
    EXPECT_GT(MeasureText("Hello Hello", arial14), 2 * hello);
    EXPECT_GE(MeasureText("Hello", {"Arial", 14, true}), hello);
    EXPECT_GT(MeasureText("Hello", {"Arial", 28, false}), hello * 3 / 2);
    EXPECT_EQ(MeasureText("", arial14), 0);
    EXPECT_EQ(MeasureText("Hello", {"Some Unknown Face", 14, false}), hello);

    // Glyphs stay inside the cell: "Hg" drawn with its cell top at y = 100.
    Bitmap bmp(200, 200);
    // The y argument is the top of the text cell, not the baseline.
    const int drawn = DrawText(bmp.view(), 10, 100, "Hg", {"Arial", 40, false}, kWhite);
    EXPECT_EQ(drawn, MeasureText("Hg", {"Arial", 40, false}));
    int top = 200, bottom = -1, hBottom = -1;
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 200; ++x) {
            if (bmp.at(x, y) == 0) continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            // Columns in the left half cover only the H, so the lowest lit pixel there marks the
            // baseline.
            if (x < 10 + drawn / 2) hBottom = std::max(hBottom, y);
        }
    }
    // Every lit pixel must lie inside the 40-pixel cell that starts at y = 100.
    EXPECT_GE(top, 100);
    EXPECT_LT(bottom, 140);
    // The baseline sits at the ascent: about 32 of the 40 pixels.
    EXPECT_GE(hBottom, 100 + 29);
    EXPECT_LE(hBottom, 100 + 34);
    EXPECT_GT(bottom, hBottom + 3) << "the descender of g goes below the baseline";
}

// Font lookup ignores the case of the face name and picks a bold file when bold is set. SimSun
// falls back to the sans regular file.
TEST_F(SurfaceTest, FontFiles) {
    struct Case {
        FontSpec font;
        const char* file;
    } cases[] = {
        {{"Arial", 14, false}, "LiberationSans-Regular.ttf"},
        {{"arial", 14, true}, "LiberationSans-Bold.ttf"},
        {{"SimSun", 14, false}, "LiberationSans-Regular.ttf"},
        {{"Courier New", 14, false}, "LiberationMono-Regular.ttf"},
        {{"Times New Roman", 14, true}, "LiberationSerif-Bold.ttf"},
    };
    for (const auto& c : cases) {
        const std::string path = FontFileFor(c.font);
        EXPECT_EQ(std::filesystem::path(path).filename(), c.file) << c.font.face;
        EXPECT_TRUE(std::filesystem::exists(path));
    }
}

TEST_F(SurfaceTest, ChineseAndBrokenTextDrawWithoutFailing) {
    if (!std::filesystem::exists("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf") &&
        !std::filesystem::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")) {
        // Skipped unless one of the two CJK font files checked above is installed.
        GTEST_SKIP() << "no CJK font installed";
    }
    Bitmap bmp(200, 40);
    const int advance = DrawText(bmp.view(), 0, 0, "\xE4\xB8\xAD\xE6\x96\x87", {"Arial", 20, false}, kWhite);
    EXPECT_GE(advance, 20);  // two ideographs of about one em each
    int lit = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 200; ++x) lit += bmp.at(x, y) != 0;
    }
    EXPECT_GT(lit, 40);

    // Invalid bytes and control characters neither crash nor draw outside.
    Bitmap small(30, 10);
    // The origin sits near the right edge with a negative y, and the text mixes invalid bytes,
    // control characters and a truncated sequence. The call must stay inside the 30x10 bitmap.
    DrawText(small.view(), 25, -5, "\xFF\xC0\x80\t\n\x01ok\xE4\xB8", {"Arial", 30, false}, kWhite);
    EXPECT_GE(MeasureText("\xFF", {"Arial", 14, false}), 0);
}

TEST_F(SurfaceTest, StretchBlitScalesAndClips) {
    // 2x2 source into a 4x4 square: each source pixel covers a 2x2 block.
    const Pixel src[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 255)};
    Bitmap up(6, 6, 0x123456);
    // The destination {1,1,5,5} is 4x4 and the source is 2x2, so each source pixel fills a 2x2
    // block. Pixels outside the destination keep the 0x123456 fill.
    StretchBlit(up.view(), {1, 1, 5, 5}, src, 2, 2, 2);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 6; ++x) {
            Pixel expected = 0x123456;
            // For example, (4,3) maps to src[(2/2)*2 + 3/2] = src[3].
            if (x >= 1 && x < 5 && y >= 1 && y < 5) expected = src[((y - 1) / 2) * 2 + (x - 1) / 2];
            EXPECT_EQ(up.at(x, y), expected) << x << "," << y;
        }
    }

    // 8x4 source (with a wider stride) down to 4x2: every other pixel, centre sampling.
    std::vector<Pixel> big(10 * 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 10; ++x) big[size_t(y * 10 + x)] = Pixel(y * 16 + x);
    }
    Bitmap down(4, 2);
    // Halving maps destination x to source column 2x + 1 and y to source row 2y + 1. For example,
    // down(1,0) reads big[0*10+3]... no, it reads source row 1, column 3, which holds 1*16 + 3 =
    // 19.
    StretchBlit(down.view(), {0, 0, 4, 2}, big.data(), 8, 4, 10);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(down.at(x, y), Pixel((2 * y + 1) * 16 + 2 * x + 1));
    }

    // Clipped by the view's clip and by the surface; bad sources change nothing.
    Bitmap clipped(8, 8);
    SurfaceView v = clipped.view();
    // The clip limits drawing to the 2x2 square at (2,2), so exactly 4 pixels change.
    v.clip = {2, 2, 4, 4};
    StretchBlit(v, {-100, -100, 100, 100}, src, 2, 2, 2);
    int changed = 0;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) changed += clipped.at(x, y) != 0;
    }
    EXPECT_EQ(changed, 4);
    Bitmap untouched(4, 4);
    // A null source, a stride smaller than the width, a zero width and an inverted destination
    // each leave the bitmap all zero.
    StretchBlit(untouched.view(), {0, 0, 4, 4}, nullptr, 2, 2, 2);
    StretchBlit(untouched.view(), {0, 0, 4, 4}, src, 2, 2, 1);  // stride below width
    StretchBlit(untouched.view(), {0, 0, 4, 4}, src, 0, 2, 2);
    StretchBlit(untouched.view(), {4, 4, 0, 0}, src, 2, 2, 2);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(untouched.at(x, y), 0u);
    }
}

TEST_F(SurfaceTest, StretchBlitIntoAWindow) {
    HWND parent = CreateWindow({"video area", nullptr, {0, 0, 320, 240}, true, {}});
    // The cell extends past the 320x240 parent. Only its top-left 160x120 quarter is visible, and
    // that is where the scaled frame's pixels land.
    HWND cell = CreateWindow({"cell", parent, {160, 120, 480, 360}, true, {}});
    std::vector<Pixel> frame(16 * 9, RGB(0, 200, 0));
    ASSERT_TRUE(WindowStretchBlit(cell, GetClientRect(cell), frame.data(), 16, 9, 16));
    const Scan s = scan({160, 120, 320, 240}, RGB(0, 200, 0));
    EXPECT_EQ(s.inside, 160 * 120);
    EXPECT_EQ(s.outside, 0);
    // A null window handle makes the blit fail.
    EXPECT_FALSE(WindowStretchBlit(nullptr, {0, 0, 1, 1}, frame.data(), 16, 9, 16));
}

TEST_F(SurfaceTest, BitmapDrawingAndViews) {
    Bitmap bmp(10, 5, RGB(1, 2, 3));
    EXPECT_EQ(bmp.width(), 10);
    EXPECT_EQ(bmp.height(), 5);
    // Fill rectangles are clipped to the bitmap, whether they start at negative coordinates or run
    // past the far edges.
    FillRect(bmp.view(), {-5, -5, 3, 2}, kRed);
    FillRect(bmp.view(), {8, 3, 50, 50}, kWhite);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 10; ++x) {
            Pixel expected = RGB(1, 2, 3);
            if (x < 3 && y < 2) expected = kRed;
            if (x >= 8 && y >= 3) expected = kWhite;
            EXPECT_EQ(bmp.at(x, y), expected) << x << "," << y;
        }
    }
    // A view with an origin draws in its own coordinates.
    SurfaceView v = bmp.view();
    // The origin shifts the view, so view point (0,0) lands on bitmap pixel (4,1).
    v.originX = 4;
    v.originY = 1;
    FillRect(v, {0, 0, 1, 1}, 0xABCDEF);
    EXPECT_EQ(bmp.at(4, 1), 0xABCDEFu);

    // Empty and broken views are safe.
    Bitmap empty(-3, 4);
    EXPECT_EQ(empty.width(), 0);
    FillRect(empty.view(), {0, 0, 5, 5}, kRed);
    DrawText(empty.view(), 0, 0, "x", {}, kRed);
    SurfaceView bogus = bmp.view();
    // The oversized clip is limited to the bitmap, so the fill with 0 reaches the far corner
    // (9,4).
    bogus.clip = {-100, -100, 1000, 1000};  // clip beyond the pixels is limited to them
    FillRect(bogus, {-100, -100, 1000, 1000}, 0);
    EXPECT_EQ(bmp.at(9, 4), 0u);
}

TEST_F(SurfaceTest, DesktopResizeAndBounds) {
    Desktop& d = Desktop::instance();
    d.resize(320, 200);
    EXPECT_EQ(d.width(), 320);
    EXPECT_EQ(d.height(), 200);
    // Zero, negative and oversized sizes are all ignored, so the desktop keeps its 320x200 size.
    d.resize(0, 100);
    d.resize(-1, -1);
    d.resize(100000, 10);
    EXPECT_EQ(d.width(), 320);
    // Reading a pixel outside the desktop returns 0.
    EXPECT_EQ(d.pixel(-1, 0), 0u);
    EXPECT_EQ(d.pixel(320, 0), 0u);
    {
        // The lock is held for the whole time the screen view is drawn on directly.
        auto lock = d.lock();
        SurfaceView screen = d.screenView();
        FillRect(screen, {0, 0, 320, 200}, kRed);
    }
    EXPECT_EQ(d.pixel(319, 199), kRed);
    // Resizing to the current size still clears every pixel.
    d.resize(320, 200);
    EXPECT_EQ(d.pixel(319, 199), 0u) << "resize clears";
}
