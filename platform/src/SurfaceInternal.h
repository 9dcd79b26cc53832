// Helpers shared by the drawing sources of the platform layer.
#pragma once

#include "platform/Surface.h"

namespace platform {

// The view's clip limited to its pixels; empty for a view without pixels.
Rect SafeClip(const SurfaceView& view);

}  // namespace platform
