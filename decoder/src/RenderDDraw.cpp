/*
 * Draws pictures through a CDDrawDisplay that InitDisplay creates on first use and re-initialises
 * on later calls. Draw returns kNotSetUp until a display exists. Stop and the destructor release
 * the display's DirectDraw and GDI resources, but Stop keeps the display object for reuse.
 */
#include "decoder/RenderDDraw.h"

#include <new>

#include "platform/Window.h"

namespace {
constexpr uint32_t kNoMemory = 0x80050001;
constexpr uint32_t kSetUpFailed = 0x80FF0000;
constexpr uint32_t kNotSetUp = 0x80F00007;
}  // namespace

CRenderDDraw::CRenderDDraw(platform::HWND hwnd) : CRenderRoot(hwnd) {}

CRenderDDraw::~CRenderDDraw() {
    if (m_pDisplay != nullptr) {
        m_pDisplay->ReleaseDDraw();
        m_pDisplay->ReleaseGdi();
    }
}

void CRenderDDraw::Stop() {
    // SendMessage waits for the window to handle the stop before the display's resources are
    // released.
    platform::SendMessage(m_hWnd, WM_VIDEO_STOP, 0, 0);
    if (m_pDisplay != nullptr) {
        m_pDisplay->ReleaseDDraw();
        m_pDisplay->ReleaseGdi();
    }
}

uint32_t CRenderDDraw::Draw(const RenderPicture& picture) {
    if (m_pDisplay == nullptr) return kNotSetUp;
    m_pDisplay->Show(picture, m_bRecordMark != 0);
    return 0;
}

uint32_t CRenderDDraw::InitDisplay(platform::HWND hwnd, int32_t width, int32_t height) {
    if (m_pDisplay == nullptr) {
        // nothrow new reports a failed allocation as kNoMemory instead of throwing.
        m_pDisplay.reset(new (std::nothrow) CDDrawDisplay);
        if (m_pDisplay == nullptr) return kNoMemory;
    }
    // Init's bool becomes 0 on success and kSetUpFailed on failure.
    return m_pDisplay->Init(hwnd, width, height) ? 0 : kSetUpFailed;
}
