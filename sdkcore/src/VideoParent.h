// The static control that parents the window manager's video windows. It has
// no behaviour of its own: the window manager draws its grid lines on it.
#pragma once

#include <cstdint>

#include "platform/Types.h"

class CVideoParent {
public:
    static constexpr uint32_t kControlId = 3000;

    CVideoParent() = default;
    ~CVideoParent();
    CVideoParent(const CVideoParent&) = delete;
    CVideoParent& operator=(const CVideoParent&) = delete;

    // The control inside the dialog, at rect in the dialog's client coordinates.
    bool Create(platform::HWND dialog, const platform::Rect& rect);
    void Destroy();
    platform::HWND Handle() const { return m_hWnd; }

private:
    platform::HWND m_hWnd = nullptr;
};
