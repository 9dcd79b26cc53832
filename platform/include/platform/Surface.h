// 32-bit pixel surfaces, the virtual desktop, and drawing clipped to a window.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace platform {

// A view of 32-bit pixels with a clip rectangle; drawing never leaves the clip.
struct SurfaceView {
    Pixel* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // in pixels
    Rect clip;       // in surface coordinates, already inside the surface
    int originX = 0; // where (0, 0) of the caller's coordinates lies on the surface
    int originY = 0;
};

// An owned off-screen bitmap (the memory device context stand-in).
class Bitmap {
public:
    Bitmap(int width, int height, Pixel fill = 0);
    int width() const { return width_; }
    int height() const { return height_; }
    Pixel* data() { return pixels_.data(); }
    const Pixel* data() const { return pixels_.data(); }
    Pixel at(int x, int y) const { return pixels_[size_t(y) * size_t(width_) + size_t(x)]; }
    SurfaceView view();

private:
    int width_;
    int height_;
    std::vector<Pixel> pixels_;
};

struct FontSpec {
    std::string face = "Arial";  // "Arial" maps to Liberation Sans
    // Positive: the cell height (ascent + descent), as a positive Windows font
    // height; negative: the em size; 0: 14. The baseline lies one ascent below y.
    int pixelHeight = 14;
    bool bold = false;
};

// Drawing primitives (coordinates relative to the view's origin).
void FillRect(const SurfaceView& view, const Rect& rect, Pixel color);
// Draws one line of UTF-8 text with its cell top at y; returns the advance width.
// Transparent background; anti-aliased glyphs blended onto what is there.
int DrawText(const SurfaceView& view, int x, int y, const std::string& text, const FontSpec& font,
             Pixel color);
int MeasureText(const std::string& text, const FontSpec& font);
// Scales a source image into dst (nearest neighbour), clipped.
void StretchBlit(const SurfaceView& view, const Rect& dst, const Pixel* src, int srcWidth,
                 int srcHeight, int srcStride);
// Path of the font file used for a face; empty when none could be found.
std::string FontFileFor(const FontSpec& font);

// The virtual desktop all windows live on.
class Desktop {
public:
    static Desktop& instance();

    int width() const;
    int height() const;
    void resize(int width, int height);  // clears to black

    // A view of the whole desktop, or of a window's client area clipped to what
    // of it is visible. Hold the lock while drawing through a view.
    SurfaceView screenView();
    SurfaceView windowView(HWND hwnd);
    std::unique_lock<std::recursive_mutex> lock();

    Pixel pixel(int x, int y) const;  // 0 outside
    // A copy of the window's client area as it appears on screen (hidden parts 0).
    std::vector<Pixel> readWindow(HWND hwnd, int* width, int* height) const;
    // Incremented at every drawing through the helpers below; presenters poll it.
    uint64_t generation() const;
    void touch();

private:
    Desktop();
    struct State;
    std::unique_ptr<State> state_;
};

// Conveniences that lock the desktop and draw into a window's client area.
bool WindowFillRect(HWND hwnd, const Rect& clientRect, Pixel color);
int WindowDrawText(HWND hwnd, int x, int y, const std::string& text, const FontSpec& font,
                   Pixel color);
bool WindowStretchBlit(HWND hwnd, const Rect& clientDst, const Pixel* src, int srcWidth,
                       int srcHeight, int srcStride);

}  // namespace platform
