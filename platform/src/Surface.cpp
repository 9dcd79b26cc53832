/*
 * Draws into pixel views. Bitmap owns a packed width*height buffer and hands out a view whose
 * stride equals its width. FillRect and StretchBlit shift the target rect by the view's origin and
 * clip it with SafeClip before touching pixels. Writes therefore stay inside both the view's clip
 * and its pixel area.
 */
#include "platform/Surface.h"

#include <algorithm>

#include "SurfaceInternal.h"

namespace platform {

Rect SafeClip(const SurfaceView& view) {
    // A stride below the width would make rows overlap, so such a view, like one without pixels,
    // gets an empty clip and draws nothing.
    if (view.pixels == nullptr || view.width <= 0 || view.height <= 0 || view.stride < view.width) {
        return Rect{};
    }
    return view.clip.intersect(Rect{0, 0, view.width, view.height});
}

// Negative sizes become 0, which gives an empty buffer and a view with null pixels.
Bitmap::Bitmap(int width, int height, Pixel fill)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(size_t(width_) * size_t(height_), fill) {}

SurfaceView Bitmap::view() {
    SurfaceView v;
    v.pixels = pixels_.empty() ? nullptr : pixels_.data();
    v.width = width_;
    v.height = height_;
    v.stride = width_;
    v.clip = Rect{0, 0, width_, height_};
    return v;
}

void FillRect(const SurfaceView& view, const Rect& rect, Pixel color) {
    const Rect r = rect.offset(view.originX, view.originY).intersect(SafeClip(view));
    if (r.empty()) return;
    for (int y = r.top; y < r.bottom; ++y) {
        Pixel* row = view.pixels + size_t(y) * size_t(view.stride);
        std::fill(row + r.left, row + r.right, color);
    }
}

void StretchBlit(const SurfaceView& view, const Rect& dst, const Pixel* src, int srcWidth,
                 int srcHeight, int srcStride) {
    if (src == nullptr || srcWidth <= 0 || srcHeight <= 0 || srcStride < srcWidth || dst.empty()) {
        return;
    }
    const Rect d = dst.offset(view.originX, view.originY);
    const Rect r = d.intersect(SafeClip(view));
    if (r.empty()) return;
    const int64_t dw = d.width(), dh = d.height();
    // Sample at the centre of each destination pixel.
    std::vector<int> columns(size_t(r.width()));
    for (int x = r.left; x < r.right; ++x) {
        // Nearest-neighbour mapping: for destination column i, the source column is
        // ((2i+1)*srcWidth)/(2*dw). It uses the unclipped d, so clipping never shifts the mapping.
        // For example, srcWidth 4 into dw 2 gives i=0 → 4/4=1 and i=1 → 12/4=3.
        const int64_t sx = ((2 * int64_t(x - d.left) + 1) * srcWidth) / (2 * dw);
        columns[size_t(x - r.left)] = int(std::min<int64_t>(sx, srcWidth - 1));
    }
    for (int y = r.top; y < r.bottom; ++y) {
        const int64_t sy = std::min<int64_t>(((2 * int64_t(y - d.top) + 1) * srcHeight) / (2 * dh),
                                             srcHeight - 1);
        const Pixel* srcRow = src + size_t(sy) * size_t(srcStride);
        Pixel* row = view.pixels + size_t(y) * size_t(view.stride);
        for (int x = r.left; x < r.right; ++x) row[x] = srcRow[columns[size_t(x - r.left)]];
    }
}

}  // namespace platform
