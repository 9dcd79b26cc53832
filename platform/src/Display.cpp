// The display device: surfaces in three layouts, a clipper, blits onto the
// virtual desktop through libswscale, and the GDI stretch of a 32-bit DIB.
#include "platform/Display.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "BilinearScaler.h"
#include "SurfaceInternal.h"
#include "platform/Presenter.h"
#include "platform/Window.h"

namespace platform {
namespace {

// CreateSurface rejects any side above this.
constexpr int kMaxSurfaceSide = 8192;
constexpr int64_t kRefreshMicros = 16667;  // 60 Hz
constexpr int64_t kBlankMicros = 1000;     // the part of a refresh counted as blank

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<uint8_t, FreeDeleter>;

AlignedBytes allocAligned(size_t bytes) {
    // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes rounds to 128, and
    // 0 is raised to 64. A failed allocation gives a null pointer.
    const size_t rounded = (bytes + 63) / 64 * 64;
    return AlignedBytes(static_cast<uint8_t*>(std::aligned_alloc(64, std::max<size_t>(rounded, 64))));
}

// Rounds up to a multiple of a: alignUp(40, 64) is 64, while alignUp(128, 64) stays 128.
int alignUp(int v, int a) { return (v + a - 1) / a * a; }

struct Globals {
    std::mutex mutex;
    DisplayConfig config;
    bool configLoaded = false;
    // Bumped by LoseAllDisplaySurfaces; a surface whose own epoch differs counts as lost until it
    // is restored.
    std::atomic<uint64_t> lostEpoch{0};
    // These live-object counters are read without the mutex by GetDisplayCounts, so one snapshot
    // of several counters need not come from a single instant.
    std::atomic<int> devices{0};
    std::atomic<int> surfaces{0};
    std::atomic<int> clippers{0};
    std::atomic<uint64_t> restores{0};
};

Globals& globals() {
    static Globals* g = new Globals;  // used until the last surface goes, whenever that is
    return *g;
}

DisplayConfig configLocked(Globals& g) {
    // The environment is read once, on the first access under the mutex. QLIX_DISPLAY_HARDWARE set
    // to 0, no, off or false disables hardware, and any other non-empty value enables it; the
    // build flag only changes the default.
    if (!g.configLoaded) {
#ifdef QLIX_DISPLAY_NO_HARDWARE
        g.config.hardware = false;
#endif
        if (const char* env = std::getenv("QLIX_DISPLAY_HARDWARE"); env != nullptr && *env != '\0') {
            const std::string v(env);
            g.config.hardware = !(v == "0" || v == "no" || v == "off" || v == "false");
        }
        g.configLoaded = true;
    }
    return g.config;
}

Rect desktopRect() {
    const Desktop& d = Desktop::instance();
    return Rect{0, 0, d.width(), d.height()};
}

// BT.601 video range, for colour fills of the YUV layouts.
void rgbToYuv(Pixel c, uint8_t* y, uint8_t* u, uint8_t* v) {
    // White (255,255,255) gives Y = (220*255+128)/256+16 = 235 and U = V = 128; black gives Y 16
    // with U and V 128.
    const int r = RedOf(c), g = GreenOf(c), b = BlueOf(c);
    *y = uint8_t(std::clamp((66 * r + 129 * g + 25 * b + 128) / 256 + 16, 0, 255));
    *u = uint8_t(std::clamp((-38 * r - 74 * g + 112 * b + 128) / 256 + 128, 0, 255));
    *v = uint8_t(std::clamp((112 * r - 94 * g - 18 * b + 128) / 256 + 128, 0, 255));
}

int64_t monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// An enum value outside the three kinds gives "?".
const char* SurfaceKindName(SurfaceKind kind) {
    switch (kind) {
        case SurfaceKind::Rgb32: return "RGB32";
        case SurfaceKind::Yuy2: return "YUY2";
        case SurfaceKind::Yv12: return "YV12";
    }
    return "?";
}

DisplayConfig GetDisplayConfig() {
    Globals& g = globals();
    std::lock_guard<std::mutex> lock(g.mutex);
    return configLocked(g);
}

void SetDisplayConfig(const DisplayConfig& config) {
    Globals& g = globals();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Loading first marks the config as loaded, so a later first read cannot overwrite this value
    // with the environment's.
    configLocked(g);
    g.config = config;
}

void LoseAllDisplaySurfaces() { globals().lostEpoch.fetch_add(1); }

DisplayCounts GetDisplayCounts() {
    Globals& g = globals();
    DisplayCounts c;
    c.devices = g.devices.load();
    c.surfaces = g.surfaces.load();
    c.clippers = g.clippers.load();
    c.restores = g.restores.load();
    return c;
}

namespace detail {

struct ClipperState {
    // Atomic, so SetWindow and ClipRect can run on different threads without a lock.
    std::atomic<HWND> window{nullptr};
};

struct SurfaceState {
    // Shared ownership keeps the device's surface list alive for this surface's destructor, even
    // after the DisplayDevice itself is destroyed.
    std::shared_ptr<DeviceState> device;
    bool primary = false;
    SurfaceKind kind = SurfaceKind::Rgb32;
    int width = 0;
    int height = 0;
    int pitch = 0;
    size_t bytes = 0;
    // Null for a primary surface, whose pixels belong to the desktop.
    AlignedBytes memory;

    std::mutex mutex;  // the fields below
    // locked and dcOut mark an outstanding Lock or GetDC. They, not the mutex, keep the two from
    // overlapping, since the mutex is released as soon as each call returns.
    bool locked = false;
    bool dcOut = false;
    uint64_t epoch = 0;
    std::shared_ptr<DisplayClipper> clipper;
    // Kept per source surface; Blt reconfigures it for each destination size while holding this
    // surface's mutex.
    BilinearScaler scaler;
    // A YUV surface converted to 32-bit pixels at its own size, for the scaler.
    SwsContext* converter = nullptr;
    AlignedBytes rgb;
    int rgbPitch = 0;

    ~SurfaceState() { sws_freeContext(converter); }
    // Lost means the global epoch moved after this surface was created or last restored.
    bool lost() const { return epoch != globals().lostEpoch.load(); }

    void fill(Pixel color) {
        // A primary has no memory of its own, so Restore only resets its epoch.
        if (primary || memory == nullptr) return;
        uint8_t* m = memory.get();
        if (kind == SurfaceKind::Rgb32) {
            for (int y = 0; y < height; ++y) {
                auto* row = reinterpret_cast<Pixel*>(m + size_t(y) * size_t(pitch));
                std::fill(row, row + width, color);
            }
            return;
        }
        uint8_t cy, cu, cv;
        rgbToYuv(color, &cy, &cu, &cv);
        if (kind == SurfaceKind::Yuy2) {
            // Each 4-byte group covers two pixels as Y U Y V; a width of 5 writes 3 groups, 12
            // bytes per row.
            const uint8_t quad[4] = {cy, cu, cy, cv};
            for (int y = 0; y < height; ++y) {
                uint8_t* row = m + size_t(y) * size_t(pitch);
                for (int x = 0; x < (width + 1) / 2; ++x) std::memcpy(row + 4 * x, quad, 4);
            }
            return;
        }
        // Yv12: luma plane, then V, then U.
        std::memset(m, cy, size_t(pitch) * size_t(height));
        // Each chroma plane has half the pitch and half the rows, rounded up: pitch 128 and height
        // 75 give 64*38 bytes per plane.
        const size_t chroma = size_t(pitch / 2) * size_t((height + 1) / 2);
        std::memset(m + size_t(pitch) * size_t(height), cv, chroma);
        std::memset(m + size_t(pitch) * size_t(height) + chroma, cu, chroma);
    }

    // libswscale's view of this surface's planes.
    AVPixelFormat swsFormat() const {
        switch (kind) {
            case SurfaceKind::Yv12: return AV_PIX_FMT_YUV420P;
            case SurfaceKind::Yuy2: return AV_PIX_FMT_YUYV422;
            case SurfaceKind::Rgb32: break;
        }
        return AV_PIX_FMT_BGR0;
    }
    void swsPlanes(const uint8_t* planes[4], int strides[4]) const {
        const uint8_t* m = memory.get();
        planes[0] = m;
        planes[1] = planes[2] = planes[3] = nullptr;
        strides[0] = pitch;
        strides[1] = strides[2] = strides[3] = 0;
        if (kind == SurfaceKind::Yv12) {
            // Memory holds Y, then V, then U, but YUV420P expects U in planes[1] and V in
            // planes[2], hence the swap.
            const uint8_t* v = m + size_t(pitch) * size_t(height);
            const uint8_t* u = v + size_t(pitch / 2) * size_t((height + 1) / 2);
            planes[1] = u;
            planes[2] = v;
            strides[1] = strides[2] = pitch / 2;
        }
    }

    // The surface as 32-bit pixels: its own memory, or its YUV converted by
    // libswscale at the surface's size (the scaling is ours, see BilinearScaler).
    const Pixel* pixels32(int* stride) {
        if (kind == SurfaceKind::Rgb32) {
            *stride = pitch / 4;
            return reinterpret_cast<const Pixel*>(memory.get());
        }
        if (converter == nullptr) {
            // The input and output sizes match and sampling is by point, so libswscale only
            // changes the layout. The context and the rgb buffer are made once and reused.
            converter = sws_getContext(width, height, swsFormat(), width, height, AV_PIX_FMT_BGR0, SWS_POINT,
                                       nullptr, nullptr, nullptr);
            rgbPitch = alignUp(width * 4, 64);
            rgb = allocAligned(size_t(rgbPitch) * size_t(height));
            // On failure the context is dropped, so the next call tries again; Blt turns the null
            // result into OutOfMemory.
            if (converter == nullptr || rgb == nullptr) {
                sws_freeContext(converter);
                converter = nullptr;
                return nullptr;
            }
        }
        const uint8_t* planes[4];
        int strides[4];
        swsPlanes(planes, strides);
        uint8_t* dst[4] = {rgb.get(), nullptr, nullptr, nullptr};
        const int dstStrides[4] = {rgbPitch, 0, 0, 0};
        // The planes are converted afresh on every call, since the YUV memory may have been
        // rewritten through Lock since the last Blt.
        if (sws_scale(converter, planes, strides, 0, height, dst, dstStrides) != height) return nullptr;
        *stride = rgbPitch / 4;
        return reinterpret_cast<const Pixel*>(rgb.get());
    }
};

struct DeviceState {
    std::mutex mutex;
    // Raw pointers to states owned by each DisplaySurface; a surface removes itself in its
    // destructor, so RestoreAllSurfaces only walks live ones.
    std::vector<SurfaceState*> surfaces;
    HWND cooperative = nullptr;
};

}  // namespace detail

using detail::DeviceState;
using detail::SurfaceState;

// ---- clipper

DisplayClipper::DisplayClipper() : state_(std::make_unique<detail::ClipperState>()) {
    globals().clippers.fetch_add(1);
}
DisplayClipper::~DisplayClipper() { globals().clippers.fetch_sub(1); }

void DisplayClipper::SetWindow(HWND hwnd) { state_->window.store(hwnd); }
HWND DisplayClipper::GetWindow() const { return state_->window.load(); }

Rect DisplayClipper::ClipRect() const {
    const HWND hwnd = state_->window.load();
    // Without a window, the clip is the whole desktop.
    if (hwnd == nullptr) return desktopRect();
    return GetVisibleScreenRect(hwnd);  // empty for a hidden or destroyed window
}

// ---- surfaces

DisplaySurface::DisplaySurface(std::unique_ptr<SurfaceState> state) : state_(std::move(state)) {
    globals().surfaces.fetch_add(1);
}

DisplaySurface::~DisplaySurface() {
    DeviceState& d = *state_->device;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto& v = d.surfaces;
        // The surface unregisters before its state is freed, under the device mutex that
        // RestoreAllSurfaces also holds while walking the list.
        v.erase(std::remove(v.begin(), v.end(), state_.get()), v.end());
    }
    globals().surfaces.fetch_sub(1);
}

bool DisplaySurface::IsPrimary() const { return state_->primary; }
SurfaceKind DisplaySurface::Kind() const { return state_->kind; }
// A primary reports the desktop's current size, which follows Desktop::resize.
int DisplaySurface::Width() const { return state_->primary ? Desktop::instance().width() : state_->width; }
int DisplaySurface::Height() const {
    return state_->primary ? Desktop::instance().height() : state_->height;
}

DisplayResult DisplaySurface::Lock(LockedSurface* out) {
    SurfaceState& s = *state_;
    if (out == nullptr) return DisplayResult::InvalidParams;
    if (s.primary) return DisplayResult::Unsupported;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Lost is checked before busy, so a lost surface reports SurfaceLost even while it is locked.
    if (s.lost()) return DisplayResult::SurfaceLost;
    if (s.locked || s.dcOut) return DisplayResult::SurfaceBusy;
    s.locked = true;
    // The caller writes through bits until Unlock. The pitch is in bytes, and for Yv12 it covers
    // the luma rows, with the V and U planes following.
    out->bits = s.memory.get();
    out->pitch = s.pitch;
    out->width = s.width;
    out->height = s.height;
    out->kind = s.kind;
    return DisplayResult::Ok;
}

DisplayResult DisplaySurface::Unlock() {
    SurfaceState& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.locked) return DisplayResult::NotLocked;
    s.locked = false;
    return DisplayResult::Ok;
}

DisplayResult DisplaySurface::IsLost() const {
    SurfaceState& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lost() ? DisplayResult::SurfaceLost : DisplayResult::Ok;
}

DisplayResult DisplaySurface::Restore() {
    SurfaceState& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.lost()) {
        // Taking the current epoch before filling makes the surface usable again, with its
        // contents set to black in its own layout.
        s.epoch = globals().lostEpoch.load();
        s.fill(0);
    }
    return DisplayResult::Ok;
}

DisplayResult DisplaySurface::ColorFill(const Rect* dst, Pixel color) {
    SurfaceState& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.lost()) return DisplayResult::SurfaceLost;
    if (s.locked || s.dcOut) return DisplayResult::SurfaceBusy;
    // Only the low 24 bits are kept, so the desktop's top byte stays 0, as in Blt.
    color &= 0xFFFFFF;
    if (s.primary) {
        const Rect area = dst != nullptr ? *dst : desktopRect();
        // The fill covers dst, or the whole desktop if dst is null, intersected with the clipper's
        // window or, without a clipper, the desktop.
        const Rect clip = s.clipper != nullptr ? s.clipper->ClipRect() : desktopRect();
        Desktop& desktop = Desktop::instance();
        auto dlock = desktop.lock();
        FillRect(desktop.screenView(), area.intersect(clip), color);
        desktop.touch();
        return DisplayResult::Ok;
    }
    const Rect whole{0, 0, s.width, s.height};
    // A null or whole-surface rectangle uses fill(), which handles all three layouts; partial
    // rectangles are supported for RGB only.
    if (dst == nullptr || *dst == whole) {
        s.fill(color);
        return DisplayResult::Ok;
    }
    if (s.kind != SurfaceKind::Rgb32) return DisplayResult::Unsupported;
    // Parts of dst outside the surface are dropped rather than rejected.
    const Rect r = dst->intersect(whole);
    for (int y = r.top; y < r.bottom; ++y) {
        auto* row = reinterpret_cast<Pixel*>(s.memory.get() + size_t(y) * size_t(s.pitch));
        std::fill(row + r.left, row + r.right, color);
    }
    return DisplayResult::Ok;
}

DisplayResult DisplaySurface::Blt(const Rect* dstRect, DisplaySurface& source) {
    SurfaceState& d = *state_;
    SurfaceState& src = *source.state_;
    // A primary cannot be a source, and a surface cannot blit onto itself, which would also lock
    // its mutex twice.
    if (&source == this || src.primary) return DisplayResult::InvalidParams;
    if (!d.primary && d.kind != SurfaceKind::Rgb32) return DisplayResult::Unsupported;
    // scoped_lock takes both mutexes with deadlock avoidance, whatever order two threads name them
    // in.
    std::scoped_lock locks(d.mutex, src.mutex);
    if (d.lost() || src.lost()) return DisplayResult::SurfaceLost;
    if (d.locked || d.dcOut || src.locked || src.dcOut) return DisplayResult::SurfaceBusy;

    int srcStride = 0;
    const Pixel* pixels = src.pixels32(&srcStride);
    if (pixels == nullptr) return DisplayResult::OutOfMemory;

    if (!d.primary) {
        const Rect whole{0, 0, d.width, d.height};
        const Rect r = dstRect != nullptr ? *dstRect : whole;
        // Unlike the screen path, an offscreen destination must lie wholly inside the surface; no
        // clipping is done.
        if (r.empty() || r.intersect(whole) != r) return DisplayResult::InvalidParams;
        src.scaler.Configure(src.width, src.height, r.width(), r.height());
        auto* out = reinterpret_cast<Pixel*>(d.memory.get() + size_t(r.top) * size_t(d.pitch)) + r.left;
        // Output is addressed from the rectangle's top-left, with the destination pitch converted
        // to pixels.
        src.scaler.Scale(pixels, srcStride, Rect{0, 0, r.width(), r.height()}, out, d.pitch / 4, 0xFFFFFFFF);
        return DisplayResult::Ok;
    }

    // Onto the screen: dst in screen coordinates, clipped by the clipper's
    // window; only what shows is computed.
    const Rect target = dstRect != nullptr ? *dstRect : desktopRect();
    if (target.empty()) return DisplayResult::Ok;
    // Each side of the target is limited to 16384 before the scaler is configured for it.
    if (target.width() > 16384 || target.height() > 16384) return DisplayResult::InvalidParams;
    Desktop& desktop = Desktop::instance();
    // The desktop lock is taken after both surface mutexes, the same order ColorFill uses.
    auto dlock = desktop.lock();
    const Rect clip = d.clipper != nullptr ? d.clipper->ClipRect() : desktopRect();
    // Example: target {100,100,740,580}, clipped by a window at {0,0,400,300}, leaves visible
    // {100,100,400,300}.
    const Rect visible = target.intersect(clip).intersect(desktopRect());
    if (!visible.empty()) {
        const SurfaceView screen = desktop.screenView();
        src.scaler.Configure(src.width, src.height, target.width(), target.height());
        // Offsetting by the target's corner turns visible into target-relative coordinates,
        // {0,0,300,200} in the example, which selects the scaled pixels to compute; the
        // destination pointer is visible's top-left on screen.
        src.scaler.Scale(pixels, srcStride, visible.offset(-target.left, -target.top),
                         screen.pixels + size_t(visible.top) * size_t(screen.stride) + visible.left, screen.stride,
                         0x00FFFFFF);  // the X byte of the desktop stays 0
        desktop.touch();
    }
    return DisplayResult::Ok;
}

DisplayResult DisplaySurface::SetClipper(std::shared_ptr<DisplayClipper> clipper) {
    SurfaceState& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clipper = std::move(clipper);
    return DisplayResult::Ok;
}

DisplayResult DisplaySurface::GetDC(SurfaceView* view) {
    SurfaceState& s = *state_;
    if (view == nullptr) return DisplayResult::InvalidParams;
    if (s.primary || s.kind != SurfaceKind::Rgb32) return DisplayResult::Unsupported;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.lost()) return DisplayResult::SurfaceLost;
    if (s.locked || s.dcOut) return DisplayResult::SurfaceBusy;
    // While dcOut is set, Lock, ColorFill, Blt and another GetDC all report SurfaceBusy until
    // ReleaseDC.
    s.dcOut = true;
    *view = SurfaceView{};
    view->pixels = reinterpret_cast<Pixel*>(s.memory.get());
    view->width = s.width;
    view->height = s.height;
    // The stride is in pixels, a quarter of the byte pitch.
    view->stride = s.pitch / 4;
    view->clip = Rect{0, 0, s.width, s.height};
    return DisplayResult::Ok;
}

DisplayResult DisplaySurface::ReleaseDC() {
    SurfaceState& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.dcOut) return DisplayResult::InvalidParams;
    s.dcOut = false;
    return DisplayResult::Ok;
}

// ---- device

DisplayDevice::DisplayDevice() : state_(std::make_shared<DeviceState>()) { globals().devices.fetch_add(1); }
DisplayDevice::~DisplayDevice() { globals().devices.fetch_sub(1); }

DisplayResult DisplayDevice::Create(std::shared_ptr<DisplayDevice>* out) {
    if (out == nullptr) return DisplayResult::InvalidParams;
    StartPresenterFromEnvironment();
    // Each call makes an independent device, and its surfaces hold their own reference to its
    // state.
    out->reset(new DisplayDevice);
    return DisplayResult::Ok;
}

DisplayResult DisplayDevice::SetCooperativeLevel(HWND hwnd) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cooperative = hwnd;
    return DisplayResult::Ok;
}

DisplayCaps DisplayDevice::GetCaps() const {
    const DisplayConfig c = GetDisplayConfig();
    DisplayCaps caps;
    // YUV capabilities are advertised only with hardware, matching what CreateSurface accepts.
    caps.noHardware = !c.hardware;
    caps.yv12 = c.hardware && c.yv12;
    caps.yuy2 = c.hardware && c.yuy2;
    return caps;
}

DisplayResult DisplayDevice::CreatePrimarySurface(std::unique_ptr<DisplaySurface>* out) {
    if (out == nullptr) return DisplayResult::InvalidParams;
    auto s = std::make_unique<SurfaceState>();
    s->device = state_;
    s->primary = true;
    s->epoch = globals().lostEpoch.load();
    SurfaceState* raw = s.get();
    out->reset(new DisplaySurface(std::move(s)));
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->surfaces.push_back(raw);
    return DisplayResult::Ok;
}

DisplayResult DisplayDevice::CreateSurface(SurfaceKind kind, int width, int height,
                                           std::unique_ptr<DisplaySurface>* out) {
    if (out == nullptr) return DisplayResult::InvalidParams;
    // Cleared first, so every failure leaves out empty.
    out->reset();
    if (width < 1 || height < 1 || width > kMaxSurfaceSide || height > kMaxSurfaceSide) {
        return DisplayResult::InvalidParams;
    }
    const DisplayConfig c = GetDisplayConfig();
    // Without hardware only the emulation's RGB surfaces exist, as with DirectDraw.
    const bool offered = kind == SurfaceKind::Rgb32 ? c.rgb32
                         : kind == SurfaceKind::Yv12 ? c.hardware && c.yv12
                                                     : c.hardware && c.yuy2;
    if (!offered) return DisplayResult::UnsupportedFormat;
    auto s = std::make_unique<SurfaceState>();
    s->device = state_;
    s->kind = kind;
    s->width = width;
    s->height = height;
    switch (kind) {
        case SurfaceKind::Rgb32:
            // Width 10 gives a pitch of 64 bytes: 40 rounded up to 64.
            s->pitch = alignUp(width * 4, 64);
            s->bytes = size_t(s->pitch) * size_t(height);
            break;
        case SurfaceKind::Yuy2:
            s->pitch = alignUp((width + 1) / 2 * 4, 64);
            s->bytes = size_t(s->pitch) * size_t(height);
            break;
        case SurfaceKind::Yv12:
            // Width 100 gives pitch 128 and chroma pitch 64; with height 75 the total is 128*75 +
            // 2*64*38 = 14464 bytes.
            s->pitch = alignUp(width, 128);  // chroma rows at pitch / 2 stay 64-byte aligned
            s->bytes = size_t(s->pitch) * size_t(height) +
                       2 * size_t(s->pitch / 2) * size_t((height + 1) / 2);
            break;
    }
    s->memory = allocAligned(s->bytes);
    if (s->memory == nullptr) return DisplayResult::OutOfMemory;
    // New surfaces start as all-zero bytes in every layout; only Restore fills them with black
    // converted to the layout.
    std::memset(s->memory.get(), 0, s->bytes);
    // Starting at the current epoch, a new surface is not lost, even if surfaces were lost
    // earlier.
    s->epoch = globals().lostEpoch.load();
    SurfaceState* raw = s.get();
    out->reset(new DisplaySurface(std::move(s)));
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->surfaces.push_back(raw);
    return DisplayResult::Ok;
}

DisplayResult DisplayDevice::CreateClipper(std::shared_ptr<DisplayClipper>* out) {
    if (out == nullptr) return DisplayResult::InvalidParams;
    *out = std::make_shared<DisplayClipper>();
    return DisplayResult::Ok;
}

DisplayResult DisplayDevice::RestoreAllSurfaces() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    bool any = false;
    const uint64_t epoch = globals().lostEpoch.load();
    for (SurfaceState* s : state_->surfaces) {
        // The lock order is device, then surface; the surface destructor takes only the device
        // mutex.
        std::lock_guard<std::mutex> slock(s->mutex);
        if (s->epoch != epoch) {
            s->epoch = epoch;
            s->fill(0);
            any = true;
        }
    }
    // restores counts calls that brought back at least one surface, not the surfaces themselves.
    if (any) globals().restores.fetch_add(1);
    return DisplayResult::Ok;
}

bool DisplayDevice::GetVerticalBlankStatus() const {
    // True for the first 1000 microseconds of each 16667-microsecond period of the steady clock,
    // which is tied to no real display.
    return monotonicMicros() % kRefreshMicros < kBlankMicros;
}

DisplayResult DisplayDevice::WaitForVerticalBlank() {
    const int64_t now = monotonicMicros();
    const int64_t next = (now / kRefreshMicros + 1) * kRefreshMicros;
    // Sleeps to the next multiple of the period. At 40000 microseconds the next is 3*16667 =
    // 50001, a 10001-microsecond wait; at an exact multiple it waits a full period.
    std::this_thread::sleep_for(std::chrono::microseconds(next - now));
    return DisplayResult::Ok;
}

// ---- GDI

int StretchDIBits(HWND hwnd, const Rect& clientDst, const BITMAPINFOHEADER& h, const void* bits) {
    // Only uncompressed, single-plane, 32-bit DIBs are accepted, and INT32_MIN is refused because
    // that height cannot be negated. Any rejection returns 0.
    if (bits == nullptr || h.biSize < 40 || h.biBitCount != 32 || h.biCompression != 0 ||
        h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN || h.biPlanes != 1 ||
        clientDst.empty()) {
        return 0;
    }
    const int sw = h.biWidth;
    const int sh = h.biHeight > 0 ? h.biHeight : -h.biHeight;
    const bool bottomUp = h.biHeight > 0;
    const auto* base = static_cast<const Pixel*>(bits);
    Desktop& desktop = Desktop::instance();
    auto lock = desktop.lock();
    if (!IsWindow(hwnd)) return 0;
    const SurfaceView view = desktop.windowView(hwnd);
    // The client rectangle moves to screen coordinates and is then clipped to the window's visible
    // part.
    const Rect d = clientDst.offset(view.originX, view.originY);
    const Rect r = d.intersect(SafeClip(view));
    if (!r.empty()) {
        const int64_t dw = d.width(), dh = d.height();
        std::vector<int> columns(size_t(r.width()));
        for (int x = r.left; x < r.right; ++x) {
            // Centre sampling: with sw 4 and dw 8, offsets 0, 3 and 7 map to columns 0, 1 and 3,
            // and the clamp keeps the result inside the source.
            const int64_t sx = ((2 * int64_t(x - d.left) + 1) * sw) / (2 * dw);
            columns[size_t(x - r.left)] = int(std::min<int64_t>(sx, sw - 1));
        }
        for (int y = r.top; y < r.bottom; ++y) {
            const int64_t sy = std::min<int64_t>(((2 * int64_t(y - d.top) + 1) * sh) / (2 * dh), sh - 1);
            // A positive biHeight means the first stored row is the bottom one, so rows are read
            // from the end.
            const int64_t stored = bottomUp ? sh - 1 - sy : sy;
            // Rows are packed at sw pixels, since 32-bit rows already end on a 4-byte boundary.
            const Pixel* srcRow = base + size_t(stored) * size_t(sw);
            Pixel* row = view.pixels + size_t(y) * size_t(view.stride);
            // The top byte is cleared, as on the other desktop paths.
            for (int x = r.left; x < r.right; ++x) row[x] = srcRow[columns[size_t(x - r.left)]] & 0xFFFFFF;
        }
        desktop.touch();
    }
    // Returns the source height in rows, even when nothing was visible.
    return sh;
}

}  // namespace platform
