// The device's audio on a talk, listen or voice broadcast session: a live
// register (0xF002) with "DATATYPE" 2, 3 or 4 gets audio frames only, 40 ms
// each, 25 a second, encoded as the session goes in the talk codec.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AudioEncoder.h"
#include "Config.h"
#include "FrameLog.h"
#include "FrameSender.h"
#include "FrameStream.h"
#include "PcmClip.h"
#include "TalkCodec.h"

namespace mediasim {

class VoiceStream : public FrameStream {
public:
    // Whether a register asks for the device's audio alone.
    static bool Serves(uint32_t registerType, const Json::Value& param);

    // Null with a reason in error when the sound or its coder cannot be had.
    static std::unique_ptr<VoiceStream> Create(const StreamConfig& stream, const Faults& faults, int64_t dataType,
                                               int64_t session, FrameLog* log, std::string& error);

    void Start(Clock::time_point now) override { start_ = now; }
    Clock::time_point NextDue() const override;
    bool Finished() const override { return false; }
    void Produce(Clock::time_point now, size_t budget, std::vector<uint8_t>& out, int64_t outBase,
                 std::deque<int64_t>& cuts) override;
    std::string Describe() const override;
    int64_t frames() const override { return sender_->frames(); }
    int64_t packets() const override { return sender_->packets(); }
    // Set when the encoder failed; the stream sends nothing more.
    std::string failure() const override { return failure_; }

private:
    VoiceStream() = default;

    StreamConfig cfg_;
    const TalkCodec* codec_ = nullptr;
    int64_t dataType_ = 0;
    double speed_ = 1;
    int64_t ptsOrigin_ = 0;
    bool voiceFrames_ = true;   // the codes in a voice-engine frame (all formats but stdsc)
    std::shared_ptr<const PcmClip> clip_;
    std::unique_ptr<AudioEncoder> encoder_;
    std::unique_ptr<FrameSender> sender_;
    int64_t next_ = 0;          // index of the next frame
    uint8_t counter_ = 0;       // voice-engine frame counter
    std::string failure_;
    Clock::time_point start_;
};

}  // namespace mediasim
