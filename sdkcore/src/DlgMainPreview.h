// The video dialog of a group. Its video parent holds the group's window
// manager, which lays out the video windows.
#pragma once

#include <cstdint>

#include "BaseDialog.h"

class CUiGroupIn3;

class CDlgMainPreview : public CBaseDialog {
public:
    CDlgMainPreview(int32_t groupId, CUiGroupIn3* group);
    ~CDlgMainPreview() override;

    // The window manager's handle: -1 until the dialog was created, and what the
    // manager returned after that (-1 if it could not be created).
    int32_t WindowManager() const { return m_nWgm; }
    // Moves the dialog over the parent's client area and lays the video windows
    // out again, also when the size did not change (the windows may have moved
    // on the screen, and nothing keeps what was drawn there).
    void FitToParent();

protected:
    void OnInitDialog() override;
    void OnSize() override;
    void OnClose() override;

private:
    int32_t m_nWgm = -1;
    int32_t m_nGroupId;
    CUiGroupIn3* m_pGroup;
};
