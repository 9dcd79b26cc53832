/*
 * Holds the virtual desktop as one row-major buffer of 32-bit pixels whose stride equals its
 * width, 1920 by 1080 until resized. Views hand out raw pointers into that buffer together with an
 * origin and a clip, so they stay meaningful only while the caller holds lock(). The mutex is
 * recursive, so the window drawing helpers can hold lock() and still call windowView and
 * screenView, which lock again. Each drawing path calls touch() afterwards, bumping a generation
 * counter that readers compare to notice changes.
 */
#include <algorithm>
#include <atomic>

#include "platform/Surface.h"
#include "platform/Window.h"
#include "WindowInternal.h"

namespace platform {
namespace {
constexpr int kDefaultWidth = 1920;
constexpr int kDefaultHeight = 1080;
// resize ignores any side above this, just as it ignores zero or negative sizes.
constexpr int kMaxSide = 16384;
}  // namespace

struct Desktop::State {
    mutable std::recursive_mutex mutex;
    std::vector<Pixel> pixels;
    // Read without the lock by the window system (lock order: desktop, then windows).
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<uint64_t> generation{0};
};

Desktop::Desktop() : state_(std::make_unique<State>()) {
    state_->pixels.assign(size_t(kDefaultWidth) * kDefaultHeight, 0);
    state_->width = kDefaultWidth;
    state_->height = kDefaultHeight;
}

Desktop& Desktop::instance() {
    static Desktop* desktop = new Desktop;  // lives as long as any thread may draw
    return *desktop;
}

int Desktop::width() const { return state_->width.load(); }
int Desktop::height() const { return state_->height.load(); }

void Desktop::resize(int width, int height) {
    // An out-of-range size leaves the old buffer and size untouched; a valid one sets every pixel
    // to 0, even when the size is unchanged.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return;
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->pixels.assign(size_t(width) * size_t(height), 0);
    state_->width = width;
    state_->height = height;
    touch();
}

SurfaceView Desktop::screenView() {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    SurfaceView v;
    v.pixels = state_->pixels.data();
    v.width = state_->width;
    v.height = state_->height;
    v.stride = v.width;
    v.clip = Rect{0, 0, v.width, v.height};
    return v;
}

SurfaceView Desktop::windowView(HWND hwnd) {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    // This relocks the recursive mutex already held here. The view starts as the whole screen and
    // is then narrowed to the window's origin and visible part.
    SurfaceView v = screenView();
    Rect screen, visible;
    WindowScreenGeometry(hwnd, &screen, &visible);
    v.originX = screen.left;
    v.originY = screen.top;
    v.clip = visible;  // empty for a hidden or vanished window
    return v;
}

std::unique_lock<std::recursive_mutex> Desktop::lock() {
    return std::unique_lock<std::recursive_mutex>(state_->mutex);
}

Pixel Desktop::pixel(int x, int y) const {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    // Coordinates outside the desktop read as 0 rather than failing.
    if (x < 0 || y < 0 || x >= state_->width || y >= state_->height) return 0;
    return state_->pixels[size_t(y) * size_t(state_->width) + size_t(x)];
}

std::vector<Pixel> Desktop::readWindow(HWND hwnd, int* width, int* height) const {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    Rect screen, visible;
    WindowScreenGeometry(hwnd, &screen, &visible);
    // The result covers the window's whole screen rectangle, and 0 is left wherever the window is
    // not visible.
    const Rect client{0, 0, screen.width(), screen.height()};
    if (width != nullptr) *width = client.width();
    if (height != nullptr) *height = client.height();
    std::vector<Pixel> out(size_t(client.width()) * size_t(client.height()), 0);
    const int stride = state_->width;
    // Only visible rows are copied, each placed relative to the window's top-left. For example,
    // with screen {100,50,500,350} and visible {100,50,300,350}, desktop row 60, columns 100 to
    // 299, lands at out index 10*400+0 onward.
    for (int y = visible.top; y < visible.bottom; ++y) {
        const Pixel* row = state_->pixels.data() + size_t(y) * size_t(stride);
        std::copy(row + visible.left, row + visible.right,
                  out.begin() + long(size_t(y - screen.top) * size_t(client.width()) +
                                     size_t(visible.left - screen.left)));
    }
    return out;
}

uint64_t Desktop::generation() const { return state_->generation.load(); }
void Desktop::touch() { state_->generation.fetch_add(1); }

bool WindowFillRect(HWND hwnd, const Rect& clientRect, Pixel color) {
    Desktop& desktop = Desktop::instance();
    auto lock = desktop.lock();
    // The check comes after taking the desktop lock, keeping the desktop-then-windows order; a
    // window that is gone draws nothing and gives false.
    if (!IsWindow(hwnd)) return false;
    FillRect(desktop.windowView(hwnd), clientRect, color);
    desktop.touch();
    return true;
}

int WindowDrawText(HWND hwnd, int x, int y, const std::string& text, const FontSpec& font,
                   Pixel color) {
    Desktop& desktop = Desktop::instance();
    auto lock = desktop.lock();
    if (!IsWindow(hwnd)) return 0;
    // Returns the horizontal advance that DrawText reports, or 0 when the window is gone.
    const int advance = DrawText(desktop.windowView(hwnd), x, y, text, font, color);
    desktop.touch();
    return advance;
}

bool WindowStretchBlit(HWND hwnd, const Rect& clientDst, const Pixel* src, int srcWidth,
                       int srcHeight, int srcStride) {
    Desktop& desktop = Desktop::instance();
    auto lock = desktop.lock();
    if (!IsWindow(hwnd)) return false;
    StretchBlit(desktop.windowView(hwnd), clientDst, src, srcWidth, srcHeight, srcStride);
    desktop.touch();
    return true;
}

}  // namespace platform
