/*
 * Creates the visible child control under the dialog at rect and destroys it; Create first
 * destroys any earlier control, and the destructor destroys the last.
 */
#include "VideoParent.h"

#include "platform/Window.h"

using namespace platform;

CVideoParent::~CVideoParent() { Destroy(); }

bool CVideoParent::Create(HWND dialog, const Rect& rect) {
    Destroy();
    WindowDesc desc;
    desc.title = "VideoParent";
    desc.parent = dialog;
    desc.rect = rect;
    desc.visible = true;
    desc.style = kControlId;
    m_hWnd = CreateWindow(desc);
    return m_hWnd != nullptr;
}

void CVideoParent::Destroy() {
    if (m_hWnd && IsWindow(m_hWnd)) {
        DestroyWindow(m_hWnd);
    }
    m_hWnd = nullptr;
}
