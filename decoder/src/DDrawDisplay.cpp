/*
 * Shows decoded YUV 4:2:0 pictures in a window. It uses display-device surfaces when a device with
 * hardware is present, and a bottom-up 32-bit GDI bitmap otherwise. Init releases any earlier
 * set-up, picks the route and, for surfaces, the picture format from the render settings. Show
 * must follow a successful Init and converts each picture with the colorconv functions. On the
 * surface route an optional red R is drawn on a copy of the picture; its position is worked out
 * once and shared by every display under a mutex.
 */
#include "decoder/DDrawDisplay.h"

#include <cstring>
#include <mutex>
#include <new>

#include "decoder/ColorConvert.h"
#include "platform/DebugSink.h"
#include "platform/Surface.h"
#include "platform/Window.h"

using platform::DisplayResult;
using platform::SurfaceKind;

namespace {

constexpr int32_t kMaxSide = 8192;
constexpr platform::Pixel kMarkColor = platform::RGB(220, 0, 0);

// The default font of a device context: a bold 16-pixel cell.
platform::FontSpec MarkFont() {
    platform::FontSpec f;
    f.face = "Arial";
    f.pixelHeight = 16;
    f.bold = true;
    return f;
}

// Process-wide: known stays false until the first DrawMark, which computes x and y once; later
// marks on any display, whatever its size, reuse them.
struct MarkPosition {
    std::mutex mutex;
    bool known = false;
    int x = 0;
    int y = 0;
};

MarkPosition& markPosition() {
    static MarkPosition* p = new MarkPosition;
    return *p;
}

}  // namespace

CDDrawDisplay::CDDrawDisplay() = default;

CDDrawDisplay::~CDDrawDisplay() {
    ReleaseDDraw();
    ReleaseGdi();
}

bool CDDrawDisplay::GetMarkPosition(int* x, int* y) {
    MarkPosition& p = markPosition();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.known) return false;
    if (x != nullptr) *x = p.x;
    if (y != nullptr) *y = p.y;
    return true;
}

void CDDrawDisplay::ResetMarkPositionForTests() {
    MarkPosition& p = markPosition();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.known = false;
}

bool CDDrawDisplay::Init(platform::HWND hwnd, int32_t width, int32_t height) {
    // ReleaseDDraw clears m_hWnd and m_bInit, so the new window is stored only afterwards. m_bInit
    // stays false on every failure below, which keeps Show from doing anything.
    ReleaseDDraw();
    m_hWnd = hwnd;
    m_nWidth = width;
    m_nHeight = height;
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
        ReleaseGdi();
        platform::OutputDebugStringW(
            L"init gdi for display picture failed, so the channel will cannot opened success.\n");
        return false;
    }

    const RenderSettings settings = CRenderRoot::GetSettings();
    if (platform::DisplayDevice::Create(&m_pDD) == DisplayResult::Ok) {
        m_pDD->SetCooperativeLevel(hwnd);
        // A device without hardware is dropped, so the GDI route is taken.
        if (m_pDD->GetCaps().noHardware) m_pDD.reset();
    }
    // ReleaseSurfaces also drops the device, so a failed surface set-up falls through to GDI as
    // well.
    if (m_pDD != nullptr && !SetUpSurfaces(settings.nVideoDrawFormat)) ReleaseSurfaces();

    if (m_pDD == nullptr) {
        if (!SetUpGdi()) {
            platform::OutputDebugStringW(
                L"init gdi for display picture failed, so the channel will cannot opened success.\n");
            return false;
        }
        platform::OutputDebugStringW(L"init gdi success, this channel will use the gdi show picture.\n");
        m_nMode = kModeGdi;
    } else {
        ReleaseGdi();  // a bitmap of an earlier GDI set-up is not needed any more
        std::unique_ptr<platform::DisplaySurface> mark;
        // The mark surface is optional: without it ShowSurface blits the picture directly.
        if (m_pDD->CreateSurface(SurfaceKind::Rgb32, width, height, &mark) == DisplayResult::Ok) {
            m_pMark = std::move(mark);
        }
        m_pDD->CreateClipper(&m_pClipper);
        if (m_pClipper != nullptr) {
            m_pClipper->SetWindow(hwnd);
            m_pPrimary->SetClipper(m_pClipper);
            m_pPicture->SetClipper(m_pClipper);
        }
    }
    m_bInit = true;
    return true;
}

bool CDDrawDisplay::SetUpSurfaces(int32_t drawFormat) {
    if (m_pDD->CreatePrimarySurface(&m_pPrimary) != DisplayResult::Ok) return false;
    SurfaceKind kind;
    // Setting 1 gives YV12, 2 gives YUY2 and anything else RGB32. The mode is set before creation
    // and is replaced by kModeGdi if Init falls back.
    if (drawFormat == 1) {
        kind = SurfaceKind::Yv12;
        m_nMode = kModeYv12;
    } else if (drawFormat == 2) {
        kind = SurfaceKind::Yuy2;
        m_nMode = kModeYuy2;
    } else {
        kind = SurfaceKind::Rgb32;
        m_nMode = kModeRgb;
    }
    if (m_pDD->CreateSurface(kind, m_nWidth, m_nHeight, &m_pPicture) != DisplayResult::Ok) return false;
    // The picture starts filled with 0. A trial lock that fails counts as a failed set-up and
    // sends Init to the GDI route.
    if (m_pPicture->ColorFill(nullptr, 0) != DisplayResult::Ok) return false;
    platform::LockedSurface locked;
    if (m_pPicture->Lock(&locked) != DisplayResult::Ok) return false;
    m_pPicture->Unlock();
    return true;
}

void CDDrawDisplay::ReleaseSurfaces() {
    m_pClipper.reset();
    m_pPicture.reset();
    m_pPrimary.reset();
    m_pMark.reset();
    m_pDD.reset();
}

bool CDDrawDisplay::SetUpGdi() {
    // A new set-up replaces the bitmap of the old size instead of leaving it behind.
    ReleaseGdi();
    // One block holds the header, then 4 bytes per pixel: 640 x 480 needs 1,228,800 bytes after
    // the header. A failed allocation returns false instead of throwing.
    const size_t bytes = sizeof(platform::BITMAPINFOHEADER) + size_t(m_nWidth) * size_t(m_nHeight) * 4;
    m_pGdiBlock.reset(new (std::nothrow) uint8_t[bytes]);
    if (m_pGdiBlock == nullptr) return false;
    m_nGdiBytes = bytes;
    platform::BITMAPINFOHEADER header;
    header.biWidth = m_nWidth;
    header.biHeight = m_nHeight;
    header.biSizeImage = uint32_t(size_t(m_nWidth) * size_t(m_nHeight) * 4);
    std::memcpy(m_pGdiBlock.get(), &header, sizeof(header));
    std::memset(m_pGdiBlock.get() + sizeof(header), 0, bytes - sizeof(header));
    return true;
}

void CDDrawDisplay::ReleaseDDraw() {
    // The clipper keeps the fill to the window; without a window it would be the whole screen.
    if (m_pDD != nullptr && m_pPrimary != nullptr && m_hWnd != nullptr) m_pPrimary->ColorFill(nullptr, 0);
    ReleaseSurfaces();
    m_hWnd = nullptr;
    m_bInit = false;
}

void CDDrawDisplay::ReleaseGdi() {
    m_pGdiBlock.reset();
    m_nGdiBytes = 0;
}

void CDDrawDisplay::Show(const RenderPicture& picture, bool recordMark) {
    m_bMark = recordMark;
    // Nothing is shown before a successful Init. Only nFormat 1 is accepted, read as packed YUV
    // 4:2:0 by PackedYuv420.
    if (m_hWnd == nullptr || !m_bInit) return;
    // Only pictures of the set-up size fit the surface or bitmap.
    if (picture.pData == nullptr || picture.nFormat != 1 || picture.nWidth != m_nWidth ||
        picture.nHeight != m_nHeight) {
        return;
    }
    try {
        if (m_nMode == kModeGdi) {
            ShowGdi(picture);
        } else {
            ShowSurface(picture);
        }
    } catch (...) {
        // A failure while showing costs this picture only.
    }
}

void CDDrawDisplay::ShowSurface(const RenderPicture& picture) {
    if (m_pPicture == nullptr || m_pPrimary == nullptr) return;
    const platform::Rect target = platform::GetWindowRect(m_hWnd);
    const colorconv::Yuv420Image src = colorconv::PackedYuv420(picture.pData, picture.nWidth, picture.nHeight);
    platform::LockedSurface locked;
    const DisplayResult lock = m_pPicture->Lock(&locked);
    // A lost surface is restored and this picture is dropped; the next Show tries again.
    if (lock == DisplayResult::SurfaceLost) {
        m_pDD->RestoreAllSurfaces();
        return;
    }
    if (lock != DisplayResult::Ok) return;
    switch (m_nMode) {
        case kModeYv12: colorconv::Yuv420ToYv12(src, locked.bits, locked.pitch); break;
        case kModeYuy2: colorconv::Yuv420ToYuy2(src, locked.bits, locked.pitch); break;
        default: colorconv::Yuv420ToRgb32(src, locked.bits, locked.pitch); break;
    }
    m_pPicture->Unlock();
    // In YUY2 mode the blit waits for a vertical blank unless one is in progress.
    if (m_nMode == kModeYuy2 && !m_pDD->GetVerticalBlankStatus()) m_pDD->WaitForVerticalBlank();

    DisplayResult shown;
    // The mark needs the record flag, setting nShowR == 1 and a mark surface. The picture is
    // copied to the mark surface, the R is drawn there, and that copy is blitted, so the picture
    // surface stays unmarked. If the copy fails, nothing is shown.
    if (m_bMark && CRenderRoot::GetSettings().nShowR == 1 && m_pMark != nullptr) {
        shown = m_pMark->Blt(nullptr, *m_pPicture);
        if (shown == DisplayResult::Ok) {
            DrawMark();
            shown = m_pPrimary->Blt(&target, *m_pMark);
        }
    } else {
        shown = m_pPrimary->Blt(&target, *m_pPicture);
    }
    if (shown == DisplayResult::SurfaceLost) m_pDD->RestoreAllSurfaces();
}

void CDDrawDisplay::DrawMark() {
    platform::SurfaceView dc;
    if (m_pMark->GetDC(&dc) != DisplayResult::Ok) return;
    const platform::FontSpec font = MarkFont();
    int x, y;
    {
        MarkPosition& p = markPosition();
        std::lock_guard<std::mutex> lock(p.mutex);
        // Corner 1 is top-left, 2 top-right, 3 bottom-left and 4 bottom-right; other values read
        // as 1, and negative margins read as 0. For 704 x 576, margins of 10, a 9-pixel R and
        // corner 4: x = 704 - 10 - 9 = 685, y = 576 - 10 - 16 = 550.
        if (!p.known) {
            const RenderSettings s = CRenderRoot::GetSettings();
            const int corner = s.nRPos >= 1 && s.nRPos <= 4 ? s.nRPos : 1;
            const int mx = s.nRPx < 0 ? 0 : s.nRPx;
            const int my = s.nRPy < 0 ? 0 : s.nRPy;
            const int tw = platform::MeasureText("R", font);
            const int th = font.pixelHeight;
            p.x = (corner == 1 || corner == 3) ? mx : m_nWidth - mx - tw;
            p.y = (corner == 1 || corner == 2) ? my : m_nHeight - my - th;
            p.known = true;
        }
        x = p.x;
        y = p.y;
    }
    platform::DrawText(dc, x, y, "R", font, kMarkColor);
    m_pMark->ReleaseDC();
}

void CDDrawDisplay::ShowGdi(const RenderPicture& picture) {
    if (m_pGdiBlock == nullptr) return;
    const int w = picture.nWidth, h = picture.nHeight;
    const colorconv::Yuv420Image src = colorconv::PackedYuv420(picture.pData, w, h);
    uint8_t* bits = m_pGdiBlock.get() + sizeof(platform::BITMAPINFOHEADER);
    // Bottom-up, as the bitmap header says: picture row y is stored h - 1 - y rows in.
    for (int y = 0; y < h; ++y) {
        // Each row is converted as a one-row image, since Yuv420ToRgb32 writes top-down only; row
        // y reads chroma row y / 2.
        colorconv::Yuv420Image row = src;
        row.pY = src.pY + size_t(y) * size_t(src.nYPitch);
        row.pU = src.pU + size_t(y / 2) * size_t(src.nUVPitch);
        row.pV = src.pV + size_t(y / 2) * size_t(src.nUVPitch);
        row.nHeight = 1;
        colorconv::Yuv420ToRgb32(row, bits + size_t(h - 1 - y) * size_t(w) * 4, w * 4);
    }
    platform::BITMAPINFOHEADER header;
    std::memcpy(&header, m_pGdiBlock.get(), sizeof(header));
    platform::StretchDIBits(m_hWnd, platform::GetClientRect(m_hWnd), header, bits);
}
