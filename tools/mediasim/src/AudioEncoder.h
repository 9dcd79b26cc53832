// One session's encoder of the device's audio: the clip 40 ms at a time in a
// talk codec, with libavcodec's encoders, the coder's state running on from
// frame to frame as a device's would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LibAv.h"
#include "PcmClip.h"
#include "TalkCodec.h"

namespace mediasim {

class AudioEncoder {
public:
    // Null with a reason in error when libavcodec lacks or refuses the coder.
    static std::unique_ptr<AudioEncoder> Open(const TalkCodec& codec, std::shared_ptr<const PcmClip> clip,
                                              std::string& error);

    // The codes of the next 40 ms: codec.frameBytes bytes.
    bool Next(std::vector<uint8_t>& codes, std::string& error);

private:
    AudioEncoder() = default;
    // One coder frame of the clip's samples from first on; its packets appended to out.
    bool Encode(int64_t first, std::vector<uint8_t>& out, std::string& error);

    const TalkCodec* codec_ = nullptr;
    std::shared_ptr<const PcmClip> clip_;
    CodecContextPtr ctx_;
    FramePtr frame_;
    PacketPtr packet_;
    int frameSamples_ = 0;         // samples of one coder frame
    int64_t position_ = 0;         // first sample of the next 40 ms
    int64_t fed_ = 0;              // G.726: samples given to the coder so far
    std::vector<uint8_t> pending_; // G.726: codes not handed out yet
};

}  // namespace mediasim
