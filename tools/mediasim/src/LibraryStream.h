// A playback or download from the library: the frames of the recorded
// stretches a register asked for, at their recording times, each channel
// starting at a key frame; paced at the playback speed (downloads unpaced),
// and steered by the playback controls that arrive on the session.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AudioClip.h"
#include "Config.h"
#include "FrameLog.h"
#include "FrameSender.h"
#include "FrameStream.h"
#include "PlaybackRequest.h"
#include "VideoClip.h"

namespace mediasim {

class LibraryStream : public FrameStream {
public:
    // Null with a reason in error when the content cannot be had.
    static std::unique_ptr<LibraryStream> Create(const PlaybackRequest& request, const StreamConfig& stream,
                                                 const Faults& faults, int64_t session, FrameLog* log,
                                                 std::string& error);

    void Start(Clock::time_point now) override;
    Clock::time_point NextDue() const override;
    bool Finished() const override { return phase_ == Phase::kDone; }
    void Produce(Clock::time_point now, size_t budget, std::vector<uint8_t>& out, int64_t outBase,
                 std::deque<int64_t>& cuts) override;
    std::string Describe() const override;
    int64_t frames() const override { return sender_->frames(); }
    int64_t packets() const override { return sender_->packets(); }

    // A playback control (0xF008 "PARAM"). True with the log line's text
    // ("flag=3 speed=4 position=..."), or false with a warning and nothing changed.
    bool Control(const Json::Value& param, Clock::time_point now, std::string& text);

private:
    enum class Phase { kFrames, kEnd, kDone, kStopped };
    enum class Kind { kVideo, kAudio };

    // One channel: its clip and where it is in its pieces.
    struct Lane {
        int64_t channel = 1;
        size_t sender = 0;                         // lane index in the sender
        std::shared_ptr<const VideoClip> clip;
        std::vector<PlayPiece> pieces;
        size_t piece = 0;                          // the next piece to open
        // Video frames k (time k x 1000 / fps ms) and audio frames j of the open piece, ends included.
        int64_t k = 0;
        int64_t kEnd = -1;
        int64_t j = 0;
        int64_t jEnd = -1;
        int64_t lastK = -1;                        // the last sent; time never goes back in a lane
        int64_t lastJ = -1;
    };
    struct Next {
        bool valid = false;
        int64_t ms = 0;                            // recording time
        Kind kind = Kind::kVideo;
        size_t lane = 0;
    };

    LibraryStream() = default;
    void Load(const std::vector<PlayPiece>& pieces);
    // Opens the lane's next piece that has frames left; false when none has.
    bool OpenPiece(Lane& lane);
    // Chooses the next frame of all lanes; re-anchors the pacing over gaps.
    void Pick();
    void Anchor(Clock::time_point wall);
    // The next frame's due time at the pace, without the lead.
    Clock::time_point PacedDue() const;
    // A new anchor at a control, keeping the next frame's place.
    void Reanchor(Clock::time_point now);
    int64_t VideoMs(int64_t k) const;
    int64_t AudioMs(int64_t j) const;
    const VideoFrame& VideoAt(const Lane& lane, int64_t k) const;
    // Recording second of the next frame, or "end".
    std::string Position() const;

    PlaybackRequest request_;
    StreamConfig cfg_;
    std::unique_ptr<FrameSender> sender_;
    std::shared_ptr<const AudioClip> audio_;  // null: no audio
    std::vector<Lane> lanes_;

    Phase phase_ = Phase::kFrames;
    size_t endCursor_ = 0;                    // next lane to get its end packet
    Next next_;
    bool paused_ = false;
    int64_t speed_ = 1;
    // Pacing: the frame recorded at anchorMs_ is due at anchorWall_.
    Clock::time_point anchorWall_;
    int64_t anchorMs_ = 0;
    int64_t lastMs_ = -1;                     // recording time of the last frame sent
};

}  // namespace mediasim
