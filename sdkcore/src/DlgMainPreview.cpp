/*
 * Ties a group's video dialog to its window manager. The manager is created on the video parent
 * when the dialog initialises. Its windows are laid out again after each size change, and it is
 * deleted on close or, failing that, in the destructor.
 */
#include "DlgMainPreview.h"

#include "UiGroupIn3.h"
#include "platform/Window.h"
#include "wndgrid.h"

using namespace platform;

CDlgMainPreview::CDlgMainPreview(int32_t groupId, CUiGroupIn3* group) : m_nGroupId(groupId), m_pGroup(group) {}

CDlgMainPreview::~CDlgMainPreview() {
    // Closed without the close message: the manager still has to go.
    if (m_nWgm != -1) {
        WGM_Delete(m_nWgm);
        m_nWgm = -1;
    }
}

void CDlgMainPreview::FitToParent() {
    HWND parent = GetParent(Handle());
    if (!parent) {
        return;
    }
    // Read before the move, so an unchanged size can still be detected afterwards, e.g. 800 x 600
    // both before and after.
    const Rect before = GetClientRect(Handle());
    const Rect area = GetClientRect(parent);
    MoveWindow(Handle(), area);
    if (before == Rect{0, 0, area.width(), area.height()}) {
        // Same size: no size message came.
        CoverClientArea();
    }
}

void CDlgMainPreview::OnInitDialog() { m_nWgm = WGM_Create(VideoParent(), m_nGroupId, m_pGroup); }

void CDlgMainPreview::OnSize() { WGM_UpdateWindow(m_nWgm, nullptr); }

void CDlgMainPreview::OnClose() {
    WGM_Delete(m_nWgm);
    m_nWgm = -1;
}
