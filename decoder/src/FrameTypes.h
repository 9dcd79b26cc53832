// The frame types of MediaFrameRecord::nFrameType the decoders tell apart.
#pragma once

#include <cstdint>

namespace frametypes {

// 0 key video, 1 and 2 other video; 3 audio and 4 control are not video.
inline bool IsVideo(int32_t type) { return type >= 0 && type <= 2; }

}  // namespace frametypes
