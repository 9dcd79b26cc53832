// Device packets: cuts one frame of one stream into packets of a device packet
// format, with the packet sequence numbers of that stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mediasim {

using Bytes = std::vector<uint8_t>;

enum class StreamFormat { kStdSc, kStdSp, kS20150608, kSmf20150608 };

bool ParseStreamFormat(const std::string& text, StreamFormat& format);
const char* StreamFormatName(StreamFormat format);

inline constexpr uint8_t kFrameKey = 0;
inline constexpr uint8_t kFrameVideo = 1;
inline constexpr uint8_t kFrameAudio = 3;
inline constexpr uint8_t kFrameControl = 4;

// One frame as the device sends it.
struct DeviceFrame {
    uint8_t type = kFrameKey;   // 0 key, 1 other video, 3 audio, 4 control
    uint8_t codec = 0;          // 7 bits; written for every type (0 for video)
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t pts = 0;           // ms; not carried where the format has no room
    int64_t time = 0;           // frame time, seconds since 1970
    uint16_t number = 0;        // frame number (dated formats)
};

class PacketWriter {
public:
    // stream: the stream number written by smf20150608 (0..31).
    PacketWriter(StreamFormat format, int stream, size_t maxPayload, bool bigEndianPts, uint16_t firstSeq);

    // Header length of a packet of this frame type.
    static int HeaderLength(StreamFormat format, uint8_t type);

    // The frame cut into whole packets (header and payload), the first one
    // starting the frame and the last one with the end mark; a frame without
    // payload gives one packet of payload length 0. Takes the next sequence
    // numbers of the stream.
    std::vector<Bytes> Cut(const DeviceFrame& frame);

    uint16_t nextSeq() const { return nextSeq_; }

private:
    void WriteHeader(const DeviceFrame& frame, size_t index, size_t count, size_t length, uint8_t* out);

    StreamFormat format_;
    int stream_;
    size_t maxPayload_;
    bool bigEndianPts_;
    uint16_t nextSeq_;
};

// Six BCD bytes YY MM DD hh mm ss of the local time of t.
void WriteBcdDate(int64_t t, uint8_t* out);

}  // namespace mediasim
