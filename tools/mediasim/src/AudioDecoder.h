// A decoder of talk audio with libavcodec's decoders, independent of the
// project's own codecs: the codes of one packet to 8 kHz samples, the
// coder's state running on from packet to packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LibAv.h"
#include "TalkCodec.h"

namespace mediasim {

class AudioDecoder {
public:
    // Null with a reason in error when libavcodec lacks or refuses the coder.
    static std::unique_ptr<AudioDecoder> Open(const TalkCodec& codec, std::string& error);

    // Appends the samples of the codes to pcm; false with a reason when the
    // decoder refuses them.
    bool Decode(const uint8_t* codes, size_t size, std::vector<int16_t>& pcm, std::string& error);

private:
    AudioDecoder() = default;

    const TalkCodec* codec_ = nullptr;
    CodecContextPtr ctx_;
    FramePtr frame_;
    PacketPtr packet_;
};

}  // namespace mediasim
