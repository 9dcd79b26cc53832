// Basic window-system types shared by the platform layer and its callers.
#pragma once

#include <cstdint>

namespace platform {

// Opaque window handle. The value is an id in the window registry and is never
// dereferenced, so a stale handle is detected instead of touching freed memory.
struct WindowTag;
using HWND = WindowTag*;

// Process-unique thread number handed out by the platform (never reused).
using ThreadId = uint32_t;

struct Point {
    int x = 0;
    int y = 0;
};

// Half-open rectangle: [left, right) x [top, bottom).
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    Rect offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
    Rect intersect(const Rect& o) const;
    bool operator==(const Rect& o) const = default;
};

struct MSG {
    HWND hwnd = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    uint32_t time = 0;
};

// Message numbers keep their Windows values so that numbers written in the
// protocol of the system (for example 0x465 to the video windows) stay valid.
enum : uint32_t {
    WM_NULL = 0x0000,
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_MOVE = 0x0003,
    WM_SIZE = 0x0005,
    WM_PAINT = 0x000F,
    WM_CLOSE = 0x0010,
    WM_QUIT = 0x0012,
    WM_SHOWWINDOW = 0x0018,
    WM_TIMER = 0x0113,
    WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONUP = 0x0202,
    WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204,
    WM_USER = 0x0400,
    WM_APP = 0x8000,
};

// Packing of two 16-bit values into a message parameter (WM_SIZE: width low, height high).
constexpr intptr_t MAKELONG(int low, int high) {
    return intptr_t((uint32_t(uint16_t(low)) | (uint32_t(uint16_t(high)) << 16)));
}
constexpr uint16_t LOWORD(uintptr_t v) { return uint16_t(v & 0xFFFF); }
constexpr uint16_t HIWORD(uintptr_t v) { return uint16_t((v >> 16) & 0xFFFF); }

// Pixels are 32-bit 0x00RRGGBB (the byte order of a Windows 32-bit DIB: B, G, R, X).
using Pixel = uint32_t;
constexpr Pixel RGB(uint8_t r, uint8_t g, uint8_t b) {
    return (Pixel(r) << 16) | (Pixel(g) << 8) | Pixel(b);
}
constexpr uint8_t RedOf(Pixel p) { return uint8_t(p >> 16); }
constexpr uint8_t GreenOf(Pixel p) { return uint8_t(p >> 8); }
constexpr uint8_t BlueOf(Pixel p) { return uint8_t(p); }

}  // namespace platform
