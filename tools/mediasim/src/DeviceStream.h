// The device stream of one media session: video (and audio) frames of one or
// more streams in time order, cut into packets, with the stream faults
// applied, paced, and logged frame by frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "FrameLog.h"
#include "PacketWriter.h"
#include "VideoClip.h"

namespace mediasim {

class DeviceStream {
public:
    using Clock = std::chrono::steady_clock;

    // recorded: 0xF007 (a set number of frames, then the end packets), else
    // live (endless). Null with a reason in error when the content cannot be had.
    static std::unique_ptr<DeviceStream> Create(const StreamConfig& stream, const Faults& faults, bool recorded,
                                                int64_t session, FrameLog* log, std::string& error);

    // The stream's clock starts now.
    void Start(Clock::time_point now);
    // When the next frame is due; time_point::max() once everything is out.
    Clock::time_point NextDue() const;
    bool Finished() const { return phase_ == Phase::kDone; }

    // Appends the packets of the frames due by now, at least one frame and
    // then while out has grown by less than budget bytes. out[i] has the
    // absolute stream position outBase + i; where a write must end (split
    // fault) that position is appended to cuts.
    void Produce(Clock::time_point now, size_t budget, std::vector<uint8_t>& out, int64_t outBase,
                 std::deque<int64_t>& cuts);

    std::string Describe() const;
    int64_t frames() const { return framesSent_; }
    int64_t packets() const { return packetsSent_; }

private:
    enum class Phase { kFrames, kEnd, kDone };
    enum class Kind { kVideo, kAudio };

    // Per stream number.
    struct Lane {
        std::unique_ptr<PacketWriter> writer;
        std::shared_ptr<const VideoClip> clip;
        uint16_t nextFrame = 0;
        // Frames each fault could apply to so far.
        int64_t reorderSeen = 0;
        int64_t dropSeen = 0;
        int64_t duplicateSeen = 0;
        int64_t garbageSeen = 0;
        int64_t splitSeen = 0;
    };

    DeviceStream() = default;
    // Chooses what comes next when a time slot begins; false when nothing is left.
    bool PickSlot();
    int64_t SlotTimeMs() const;
    void Emit(int stream, DeviceFrame frame, std::vector<uint8_t>& out, int64_t outBase,
              std::deque<int64_t>& cuts);
    uint64_t NextRandom();

    StreamConfig cfg_;
    Faults faults_;
    StreamFormat format_ = StreamFormat::kS20150608;
    bool recorded_ = false;
    int64_t session_ = 0;
    FrameLog* log_ = nullptr;
    double speed_ = 1;
    int64_t ptsOrigin_ = 0;
    int64_t videoFrames_ = 0;   // recorded: video frames per stream
    int64_t videoEndMs_ = 0;    // recorded: audio stops here
    std::vector<std::vector<uint8_t>> audio_;  // encoded audio frames, repeated

    std::vector<Lane> lanes_;
    Phase phase_ = Phase::kFrames;
    Kind kind_ = Kind::kVideo;  // of the current slot
    int cursor_ = 0;            // next stream number in the current slot
    int64_t video_ = 0;         // video frame index of the next video slot
    int64_t audioIndex_ = 0;    // audio frame index of the next audio slot
    Clock::time_point start_;
    uint64_t random_ = 0;

    int64_t framesSent_ = 0;
    int64_t packetsSent_ = 0;
};

}  // namespace mediasim
