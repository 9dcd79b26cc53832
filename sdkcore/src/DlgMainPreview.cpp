#include "DlgMainPreview.h"

#include "platform/Window.h"
#include "wndgrid.h"

using namespace platform;

bool CVideoParent::Create(HWND dialog, const Rect& rect) {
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

CBaseDialog::~CBaseDialog() { Destroy(); }

bool CBaseDialog::Create(HWND parent) {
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
    // Control 3000 sits at (7, 7), 302 x 136 dialog units, until the first size change.
    if (!m_VideoParent.Create(m_hWnd, Rect{10, 11, 10 + 453, 11 + 221})) {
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
}

intptr_t CBaseDialog::Proc(HWND hwnd, uint32_t message, uintptr_t, intptr_t) {
    switch (message) {
        case WM_SIZE:
            if (m_VideoParent.Handle()) {
                MoveWindow(m_VideoParent.Handle(), GetClientRect(hwnd));
                OnSize();
            }
            return 0;
        case WM_CLOSE:
            OnClose();
            return 0;
        default:
            return 0;
    }
}

CDlgMainPreview::CDlgMainPreview(int32_t groupId, CCallbackInterface* group)
    : m_nGroupId(groupId), m_pGroup(group) {}

CDlgMainPreview::~CDlgMainPreview() {
    if (m_nWgm > 0) {
        WGM_Delete(m_nWgm);
        m_nWgm = -1;
    }
}

void CDlgMainPreview::FitToParent() {
    HWND parent = GetParent(Handle());
    if (parent) {
        MoveWindow(Handle(), GetClientRect(parent));
    }
}

void CDlgMainPreview::OnInitDialog() { m_nWgm = WGM_Create(VideoParent(), m_nGroupId, m_pGroup); }

void CDlgMainPreview::OnSize() {
    if (m_nWgm > 0) {
        WGM_UpdateWindow(m_nWgm, nullptr);
    }
}

void CDlgMainPreview::OnClose() {
    if (m_nWgm > 0) {
        WGM_Delete(m_nWgm);
        m_nWgm = -1;
    }
}
