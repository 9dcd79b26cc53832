// The simulator's own H.264 content: a moving test pattern encoded with
// libavcodec's libx264, the same bytes on every run.
#pragma once

#include <string>
#include <vector>

#include "VideoClip.h"

namespace mediasim {

struct PatternSpec {
    int width = 352;
    int height = 288;
    int fps = 25;
    int gop = 25;      // a key frame (IDR with SPS and PPS in front) every gop frames
    int frames = 100;
    int channel = 0;   // shifts the colours and the moving square
};

// One Annex B access unit per picture. Encoder settings: preset ultrafast,
// tune zerolatency, one thread, no B frames, no scene-cut key frames, fixed
// GOP, SPS/PPS repeated before every key frame.
bool EncodePattern(const PatternSpec& spec, std::vector<VideoFrame>& frames, std::string& error);

// True when libavcodec offers libx264; a reason otherwise.
bool PatternEncoderAvailable(std::string& error);

}  // namespace mediasim
