// Cutting an H.264 Annex B byte stream into access units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VideoClip.h"

namespace mediasim {

// A new frame starts at each slice NAL unit (types 1 and 5) whose
// first_mb_in_slice is 0; other NAL units (SPS, PPS, SEI, AUD, ...) belong to
// the frame that follows them, those after the last slice to the last frame.
// A frame is key when it holds an IDR slice or an I or SI slice. Each frame
// keeps the file's bytes from its first start code up to the next frame's, so
// the frames put together give the file from its first start code on.
// False when the bytes hold no slice.
bool SplitAccessUnits(const std::vector<uint8_t>& bytes, std::vector<VideoFrame>& frames, std::string& error);

}  // namespace mediasim
