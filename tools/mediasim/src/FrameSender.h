// Sends frames of one or more streams in one device packet format: cuts each
// frame into packets, applies the stream faults, and writes the frame log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Config.h"
#include "FrameLog.h"
#include "PacketWriter.h"
#include "VideoClip.h"

namespace mediasim {

class FrameSender {
public:
    FrameSender(StreamFormat format, const StreamConfig& stream, const Faults& faults, int64_t session,
                FrameLog* log);

    // A stream with this stream number (what smf20150608 writes, 0..31); its lane index.
    size_t AddLane(int streamNumber);
    size_t lanes() const { return lanes_.size(); }
    StreamFormat format() const { return format_; }

    // Appends the frame's packets to out (see FrameStream::Produce for
    // outBase and cuts). The frame number is the lane's next one.
    void Emit(size_t lane, DeviceFrame frame, std::vector<uint8_t>& out, int64_t outBase, std::deque<int64_t>& cuts);
    // The end of a recorded file: type 4, codec 0, four zero bytes; no fault touches it.
    void EmitEnd(size_t lane, std::vector<uint8_t>& out, int64_t outBase, std::deque<int64_t>& cuts);
    // Whether the format time-stamps audio frames (the dated formats do not).
    bool AudioHasPts() const;
    // The frame's content, type and codec; its time fields are the caller's
    // (an audio frame of a format without audio stamps gets none).
    static void SetVideo(DeviceFrame& f, const VideoFrame& video);
    void SetAudio(DeviceFrame& f, const std::vector<uint8_t>& audio, int64_t codec) const;

    int64_t frames() const { return framesSent_; }
    int64_t packets() const { return packetsSent_; }

private:
    struct Lane {
        int stream = 0;
        std::unique_ptr<PacketWriter> writer;
        uint16_t nextFrame = 0;
        // Frames each fault could apply to so far.
        int64_t reorderSeen = 0;
        int64_t dropSeen = 0;
        int64_t duplicateSeen = 0;
        int64_t garbageSeen = 0;
        int64_t splitSeen = 0;
    };

    void Send(size_t lane, DeviceFrame frame, bool isEnd, std::vector<uint8_t>& out, int64_t outBase,
              std::deque<int64_t>& cuts);
    uint64_t NextRandom();

    StreamFormat format_;
    StreamConfig stream_;
    Faults faults_;
    int64_t session_;
    FrameLog* log_;
    std::vector<Lane> lanes_;
    uint64_t random_;
    int64_t framesSent_ = 0;
    int64_t packetsSent_ = 0;
};

}  // namespace mediasim
