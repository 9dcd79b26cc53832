/*
 * Builds a hidden child dialog inside the host's window and places the video parent control in it,
 * then runs the subclass's OnInitDialog hook. Destroy removes the dialog window and then the
 * control. The window procedure turns size and close messages into the OnSize and OnClose hooks.
 */
#include "BaseDialog.h"

#include "platform/Window.h"

using namespace platform;

CBaseDialog::~CBaseDialog() { Destroy(); }

bool CBaseDialog::Create(HWND parent) {
    // Create may be called again, so any earlier window and control are removed first.
    Destroy();
    WindowDesc desc;
    desc.title = "";
    desc.parent = parent;
    // Empty until the first fit, so that the fit always reaches the size handler.
    desc.rect = Rect{};
    desc.visible = false;
    desc.style = kTemplateId;
    desc.proc = [this](HWND h, uint32_t m, uintptr_t w, intptr_t l) { return Proc(h, m, w, l); };
    m_hWnd = CreateWindow(desc);
    if (!m_hWnd) {
        return false;
    }
    // A failed control leaves no half-built dialog behind: the window goes, and Handle stays null.
    if (!m_VideoParent.Create(m_hWnd, kVideoParentRect)) {
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
        return false;
    }
    OnInitDialog();
    return true;
}

void CBaseDialog::Destroy() {
    if (m_hWnd && IsWindow(m_hWnd)) {
        DestroyWindow(m_hWnd);
    }
    m_hWnd = nullptr;
    m_VideoParent.Destroy();
}

void CBaseDialog::CoverClientArea() {
    if (m_hWnd && m_VideoParent.Handle()) {
        MoveWindow(m_VideoParent.Handle(), GetClientRect(m_hWnd));
        OnSize();
    }
}

// Every message answers 0; only size and close reach code of their own.
intptr_t CBaseDialog::Proc(HWND, uint32_t message, uintptr_t, intptr_t) {
    switch (message) {
        case WM_SIZE:
            CoverClientArea();
            return 0;
        case WM_CLOSE:
            OnClose();
            return 0;
        default:
            return 0;
    }
}
