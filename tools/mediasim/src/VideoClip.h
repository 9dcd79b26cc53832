// H.264 content of a device stream: access units of an Annex B file or of the
// encoded test pattern, loaded once and shared by the sessions that send them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"

namespace mediasim {

struct VideoFrame {
    std::vector<uint8_t> data;  // Annex B: start codes and NAL units
    bool key = false;           // holds an IDR or an I slice
};

struct VideoClip {
    std::vector<VideoFrame> frames;
    std::string what;           // for log lines
};

// The clip the stream config names for one channel: the "h264" file (the
// same for every channel) or the test pattern (its colours differ per
// channel). Null with a reason in error when it cannot be made.
std::shared_ptr<const VideoClip> GetVideoClip(const StreamConfig& stream, int channel, std::string& error);

}  // namespace mediasim
