// Putting pictures on windows: the display device with its surfaces and
// clipper (the DirectDraw 7 stand-in) and the 32-bit DIB stretch of GDI.
//
// The "screen" is the virtual desktop of Surface.h. A device's primary surface
// is that desktop; off-screen surfaces hold pictures in one of three layouts
// and are blitted onto the primary with scaling and colour conversion (the
// display hardware's blitter, here libswscale), clipped to the clipper's window.
//
// Process-wide switches let tests (and machines that want it) report "no display
// hardware", refuse a surface layout, or lose every surface as a mode switch of
// another program would.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Surface.h"
#include "platform/Types.h"

namespace platform {

namespace detail {
struct DeviceState;
struct SurfaceState;
struct ClipperState;
}  // namespace detail

// Results keep the values of the DirectDraw codes they stand for.
enum class DisplayResult : int32_t {
    Ok = 0,
    Generic = int32_t(0x80004005),
    InvalidParams = int32_t(0x80070057),
    OutOfMemory = int32_t(0x8007000E),
    Unsupported = int32_t(0x80004001),
    UnsupportedFormat = int32_t(0x88760234),  // the layout is not offered
    SurfaceBusy = int32_t(0x887601AE),        // locked, or its DC is out
    SurfaceLost = int32_t(0x887601C2),
    NotLocked = int32_t(0x887602D8),
    NoClipperAttached = int32_t(0x887600CD),
};

// Off-screen surface layouts.
enum class SurfaceKind : uint8_t {
    Rgb32,  // B, G, R, X per pixel (the primary's format)
    Yuy2,   // Y0 U Y1 V per pixel pair
    Yv12,   // Y rows, then V rows, then U rows (chroma pitch = pitch / 2)
};
const char* SurfaceKindName(SurfaceKind kind);

// What GetCaps reports.
struct DisplayCaps {
    bool noHardware = false;  // DDCAPS_NOHARDWARE: only emulation, callers use GDI
    bool yv12 = false;        // FourCC surfaces offered
    bool yuy2 = false;
};

// The process-wide display switches. Defaults: hardware present and every
// layout offered, unless the build option QLIX_DISPLAY_NO_HARDWARE is on or
// the environment has QLIX_DISPLAY_HARDWARE=0 (read at the first use).
struct DisplayConfig {
    bool hardware = true;
    bool yv12 = true;
    bool yuy2 = true;
    bool rgb32 = true;
};
DisplayConfig GetDisplayConfig();
void SetDisplayConfig(const DisplayConfig& config);

// Every surface of every device becomes lost (a display mode switch).
void LoseAllDisplaySurfaces();

// Live objects, so that tests and shutdown can see that nothing is left.
struct DisplayCounts {
    int devices = 0;
    int surfaces = 0;
    int clippers = 0;
    uint64_t restores = 0;  // RestoreAllSurfaces calls that restored something
};
DisplayCounts GetDisplayCounts();

// A locked surface: its bytes, rows pitch bytes apart.
struct LockedSurface {
    uint8_t* bits = nullptr;
    int pitch = 0;
    int width = 0;
    int height = 0;
    SurfaceKind kind = SurfaceKind::Rgb32;
};

// Keeps blits on the primary inside one window.
class DisplayClipper {
public:
    DisplayClipper();
    ~DisplayClipper();
    DisplayClipper(const DisplayClipper&) = delete;
    DisplayClipper& operator=(const DisplayClipper&) = delete;

    void SetWindow(HWND hwnd);
    HWND GetWindow() const;
    // The part of the screen drawing may touch: the window's visible rectangle,
    // or the whole desktop without a window; empty for a window that is gone.
    Rect ClipRect() const;

private:
    friend class DisplaySurface;
    std::unique_ptr<detail::ClipperState> state_;
};

class DisplayDevice;

class DisplaySurface {
public:
    ~DisplaySurface();
    DisplaySurface(const DisplaySurface&) = delete;
    DisplaySurface& operator=(const DisplaySurface&) = delete;

    bool IsPrimary() const;
    SurfaceKind Kind() const;  // Rgb32 for the primary
    int Width() const;
    int Height() const;

    // The bytes of an off-screen surface until Unlock (the primary cannot be locked).
    DisplayResult Lock(LockedSurface* out);
    DisplayResult Unlock();
    DisplayResult IsLost() const;  // Ok or SurfaceLost
    DisplayResult Restore();       // contents come back black

    // Fills dst (null: all) with an RGB colour, converted to the surface's
    // layout. On the primary, dst is in screen coordinates and the fill stays
    // inside the clipper's window.
    DisplayResult ColorFill(const Rect* dst, Pixel color);
    // Copies the whole of src into dst (null: all of this surface), scaling and
    // converting to this surface's format. Destinations: the primary (screen
    // coordinates, clipped by the clipper, or by the desktop without one) or
    // an Rgb32 off-screen surface.
    DisplayResult Blt(const Rect* dst, DisplaySurface& src);
    DisplayResult SetClipper(std::shared_ptr<DisplayClipper> clipper);

    // A drawing view over an Rgb32 off-screen surface (the surface's device
    // context), for the text helpers of Surface.h; the surface stays locked
    // until ReleaseDC.
    DisplayResult GetDC(SurfaceView* view);
    DisplayResult ReleaseDC();

private:
    friend class DisplayDevice;
    explicit DisplaySurface(std::unique_ptr<detail::SurfaceState> state);
    std::unique_ptr<detail::SurfaceState> state_;
};

class DisplayDevice {
public:
    // The DirectDrawCreateEx stand-in. Also starts the presenter when the
    // environment asks for one (see Presenter.h).
    static DisplayResult Create(std::shared_ptr<DisplayDevice>* out);
    ~DisplayDevice();
    DisplayDevice(const DisplayDevice&) = delete;
    DisplayDevice& operator=(const DisplayDevice&) = delete;

    DisplayResult SetCooperativeLevel(HWND hwnd);  // normal level: nothing exclusive
    DisplayCaps GetCaps() const;

    DisplayResult CreatePrimarySurface(std::unique_ptr<DisplaySurface>* out);
    DisplayResult CreateSurface(SurfaceKind kind, int width, int height,
                                std::unique_ptr<DisplaySurface>* out);
    DisplayResult CreateClipper(std::shared_ptr<DisplayClipper>* out);
    // Restores every lost surface this device created.
    DisplayResult RestoreAllSurfaces();

    // A 60 Hz refresh is simulated from the monotonic clock.
    bool GetVerticalBlankStatus() const;
    DisplayResult WaitForVerticalBlank();  // until the next blank begins

private:
    DisplayDevice();
    std::shared_ptr<detail::DeviceState> state_;
};

// ---- GDI picture output

// The 40-byte header of a device-independent bitmap, as Windows lays it out.
struct BITMAPINFOHEADER {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;  // positive: bottom-up rows; negative: top-down
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 32;
    uint32_t biCompression = 0;  // BI_RGB
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

// StretchDIBits with the COLORONCOLOR stretch mode: a 32-bit uncompressed DIB
// scaled (nearest pixel, sampled at pixel centres) into clientDst of the
// window, clipped to what of the window is visible. Returns the number of
// source rows, 0 when nothing could be drawn (bad header, no window).
int StretchDIBits(HWND hwnd, const Rect& clientDst, const BITMAPINFOHEADER& header,
                  const void* bits);

}  // namespace platform
