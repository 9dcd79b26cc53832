// A dialog from template 3001: a child window of the host's window holding the
// video parent (control 3000), which always covers the dialog's client area.
#pragma once

#include <cstdint>

#include "VideoParent.h"
#include "platform/Types.h"

class CBaseDialog {
public:
    static constexpr uint32_t kTemplateId = 3001;
    // Control 3000 of the template: (7, 7), 302 x 136 dialog units, in pixels
    // of the template's font (a dialog unit is 6/4 pixels across, 13/8 down).
    static constexpr platform::Rect kVideoParentRect{10, 11, 10 + 453, 11 + 221};

    CBaseDialog() = default;
    virtual ~CBaseDialog();
    CBaseDialog(const CBaseDialog&) = delete;
    CBaseDialog& operator=(const CBaseDialog&) = delete;

    // Creates the dialog hidden inside parent, then its control, then OnInitDialog.
    bool Create(platform::HWND parent);
    void Destroy();
    platform::HWND Handle() const { return m_hWnd; }
    platform::HWND VideoParent() const { return m_VideoParent.Handle(); }

protected:
    virtual void OnInitDialog() {}
    // After the video parent was moved over the new client area.
    virtual void OnSize() {}
    virtual void OnClose() {}
    // Moves the video parent over the client area, then OnSize.
    void CoverClientArea();

private:
    intptr_t Proc(platform::HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

    platform::HWND m_hWnd = nullptr;
    CVideoParent m_VideoParent;
};
