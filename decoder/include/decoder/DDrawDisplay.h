// Puts the pictures of one renderer on its window: through a display surface
// (YV12, YUY2 or RGB, as the settings prefer) blitted with scaling into the
// window's rectangle, or through a 32-bit bitmap stretched onto the window
// when the display has no hardware or the surface cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decoder/RenderRoot.h"
#include "platform/Display.h"
#include "platform/Types.h"

class CDDrawDisplay {
public:
    enum : int32_t {
        kModeGdi = 0,
        kModeYuy2 = 2,
        kModeRgb = 4,
        kModeYv12 = 5,
    };

    CDDrawDisplay();
    ~CDDrawDisplay();
    CDDrawDisplay(const CDDrawDisplay&) = delete;
    CDDrawDisplay& operator=(const CDDrawDisplay&) = delete;

    // Sets up for pictures of width x height on the window, releasing what an
    // earlier set-up held; false when not even the bitmap can be had.
    bool Init(platform::HWND hwnd, int32_t width, int32_t height);
    // Shows one picture of the set-up size; nothing before set-up or after release.
    void Show(const RenderPicture& picture, bool recordMark);
    // Blacks out the window and releases the display objects; forgets the window.
    void ReleaseDDraw();
    // Frees the bitmap of the GDI path.
    void ReleaseGdi();

    int32_t GetMode() const { return m_nMode; }
    bool IsInitialised() const { return m_bInit; }
    platform::HWND GetWindow() const { return m_hWnd; }
    bool HasMarkSurface() const { return m_pMark != nullptr; }
    bool HasGdiBitmap() const { return m_pGdiBlock != nullptr; }

    // Where the mark goes; fixed for the process by the first mark drawn.
    static bool GetMarkPosition(int* x, int* y);
    static void ResetMarkPositionForTests();

private:
    bool SetUpSurfaces(int32_t drawFormat);
    void ReleaseSurfaces();
    bool SetUpGdi();
    void ShowSurface(const RenderPicture& picture);
    void ShowGdi(const RenderPicture& picture);
    void DrawMark();

    platform::HWND m_hWnd = nullptr;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    int32_t m_nMode = kModeGdi;
    bool m_bInit = false;

    std::shared_ptr<platform::DisplayDevice> m_pDD;
    std::unique_ptr<platform::DisplaySurface> m_pPrimary;
    std::unique_ptr<platform::DisplaySurface> m_pPicture;
    std::unique_ptr<platform::DisplaySurface> m_pMark;
    std::shared_ptr<platform::DisplayClipper> m_pClipper;

    // Bitmap header (40 bytes) followed by width x height 32-bit pixels, bottom-up.
    std::unique_ptr<uint8_t[]> m_pGdiBlock;
    size_t m_nGdiBytes = 0;

    bool m_bMark = false;
};
