// The fixed device stream of one media session: the live stream (endless) or
// a recorded file of a set number of frames, video (and audio) of one or
// more streams in time order, paced at the configured speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "AudioClip.h"
#include "Config.h"
#include "FrameLog.h"
#include "FrameSender.h"
#include "FrameStream.h"
#include "VideoClip.h"

namespace mediasim {

class DeviceStream : public FrameStream {
public:
    // recorded: 0xF007 (a set number of frames, then the end packets), else
    // live (endless). Null with a reason in error when the content cannot be had.
    static std::unique_ptr<DeviceStream> Create(const StreamConfig& stream, const Faults& faults, bool recorded,
                                                int64_t session, FrameLog* log, std::string& error);

    void Start(Clock::time_point now) override;
    Clock::time_point NextDue() const override;
    bool Finished() const override { return phase_ == Phase::kDone; }
    void Produce(Clock::time_point now, size_t budget, std::vector<uint8_t>& out, int64_t outBase,
                 std::deque<int64_t>& cuts) override;
    std::string Describe() const override;
    int64_t frames() const override { return sender_->frames(); }
    int64_t packets() const override { return sender_->packets(); }

private:
    enum class Phase { kFrames, kEnd, kDone };
    enum class Kind { kVideo, kAudio };

    DeviceStream() = default;
    // Chooses what comes next when a time slot begins; false when nothing is left.
    bool PickSlot();
    int64_t SlotTimeMs() const;

    StreamConfig cfg_;
    bool recorded_ = false;
    double speed_ = 1;
    int64_t ptsOrigin_ = 0;
    int64_t videoFrames_ = 0;   // recorded: video frames per stream
    int64_t videoEndMs_ = 0;    // recorded: audio stops here
    std::unique_ptr<FrameSender> sender_;
    std::vector<std::shared_ptr<const VideoClip>> clips_;  // per stream number
    std::shared_ptr<const AudioClip> audio_;               // null: no audio

    Phase phase_ = Phase::kFrames;
    Kind kind_ = Kind::kVideo;  // of the current slot
    int cursor_ = 0;            // next stream number in the current slot
    int64_t video_ = 0;         // video frame index of the next video slot
    int64_t audioIndex_ = 0;    // audio frame index of the next audio slot
    Clock::time_point start_;
};

}  // namespace mediasim
