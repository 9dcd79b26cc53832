/*
 * Overlap of two rectangles by inner edges; no overlap yields an empty default Rect.
 */
#include "platform/Types.h"

#include <algorithm>

namespace platform {

Rect Rect::intersect(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
           std::min(bottom, o.bottom)};
    if (r.empty()) return Rect{};
    return r;
}

}  // namespace platform
