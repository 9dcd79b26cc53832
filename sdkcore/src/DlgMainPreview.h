// The video dialog of a group: a child window of the host's window holding the
// video parent, inside which the window manager lays out the video windows.
#pragma once

#include <cstdint>

#include "platform/Types.h"

class CCallbackInterface;

// The static control that parents the video windows; no behaviour of its own.
class CVideoParent {
public:
    static constexpr uint32_t kControlId = 3000;
    bool Create(platform::HWND dialog, const platform::Rect& rect);
    void Destroy();
    platform::HWND Handle() const { return m_hWnd; }

private:
    platform::HWND m_hWnd = nullptr;
};

// A dialog from template 3001 whose video parent always covers its client area.
class CBaseDialog {
public:
    static constexpr uint32_t kTemplateId = 3001;

    virtual ~CBaseDialog();
    bool Create(platform::HWND parent);
    void Destroy();
    platform::HWND Handle() const { return m_hWnd; }
    platform::HWND VideoParent() const { return m_VideoParent.Handle(); }

protected:
    virtual void OnInitDialog() {}
    virtual void OnSize() {}
    virtual void OnClose() {}

private:
    intptr_t Proc(platform::HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

    platform::HWND m_hWnd = nullptr;
    CVideoParent m_VideoParent;
};

class CDlgMainPreview : public CBaseDialog {
public:
    CDlgMainPreview(int32_t groupId, CCallbackInterface* group);
    ~CDlgMainPreview() override;

    int32_t WindowManager() const { return m_nWgm; }
    // Moves the dialog over the parent's client area.
    void FitToParent();

protected:
    void OnInitDialog() override;
    void OnSize() override;
    void OnClose() override;

private:
    int32_t m_nWgm = -1;
    int32_t m_nGroupId;
    CCallbackInterface* m_pGroup;
};
