// Window-system helpers for the rest of the platform layer.
#pragma once

#include "platform/Types.h"

namespace platform {

// The window's screen rectangle and its visible part, read together so that a
// concurrent move cannot pair one with the other's old value. False for a non-window.
bool WindowScreenGeometry(HWND hwnd, Rect* screen, Rect* visible);

}  // namespace platform
