// How a container puts a control into one of its windows: the control makes
// its own window as a child of the container's, on the calling thread, which
// becomes the control's window thread.
#pragma once

#include "automation/Unknown.h"
#include "platform/Types.h"

namespace automation {

inline constexpr CGuid IID_IInPlaceObject{0x6E0B7A31, 0x58C2, 0x4D0F, {0x9A, 0x1E, 0x3C, 0x55, 0x21, 0x7B, 0x90, 0x01}};

class IInPlaceObject : public IUnknown {
public:
    // Creates the control's window at rect (in the parent's client coordinates).
    virtual HRESULT InPlaceActivate(platform::HWND parent, const platform::Rect& rect) = 0;
    // Ends the instance and destroys its window; call on the window thread.
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT SetObjectRects(const platform::Rect& rect) = 0;
    virtual HRESULT GetWindow(platform::HWND* out) = 0;
};

}  // namespace automation
