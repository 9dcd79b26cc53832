/*
 * Turns device frames into packet bytes, one lane per stream number. Send gives a frame the lane's
 * next frame number and has the lane's writer cut it into packets. It then applies the configured
 * faults by rearranging a list of packet indices, and copies the packets into out in that order.
 * Each fault counts the frames it could apply to, per lane, and fires on every Nth one, so the
 * same config hits the same frames. Split cut positions come from a SplitMix64 generator seeded
 * from the fault seed. Every frame sent, end frames included, is counted and logged as one JSON
 * line with its content hash and the faults applied.
 */
#include "FrameSender.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace mediasim {

namespace {

// Garbage never holds 0x81 or 0x91 (the first byte of a stdsc header) nor an
// ASCII character (the "01cd", "S0cd" and "01dc" marks), so no position in
// it can be taken for a packet header of any of the formats.
constexpr uint8_t kGarbageBase = 0xA0;

// Counts one more eligible frame and fires on every every-th one: with every 3, the 3rd, 6th and
// 9th calls return true. Zero or a negative value disables the fault without counting.
bool Touches(int64_t every, int64_t& seen) {
    if (every <= 0) {
        return false;
    }
    ++seen;
    return seen % every == 0;
}

}  // namespace

FrameSender::FrameSender(StreamFormat format, const StreamConfig& stream, const Faults& faults, int64_t session,
                         FrameLog* log)
    : format_(format),
      stream_(stream),
      faults_(faults),
      session_(session),
      log_(log),
      // SplitMix64 state: the same seed gives the same splits on any machine.
      random_(uint64_t(faults.seed)) {}

// Each lane gets its own writer and frame counter, started at the configured first sequence and
// frame numbers. The returned index is what Emit and EmitEnd take.
size_t FrameSender::AddLane(int streamNumber) {
    Lane lane;
    lane.stream = streamNumber;
    lane.writer = std::make_unique<PacketWriter>(format_, streamNumber, size_t(stream_.payload),
                                                 stream_.datePtsByteOrder == 1, uint16_t(stream_.firstSeq));
    lane.nextFrame = uint16_t(stream_.firstFrame);
    lanes_.push_back(std::move(lane));
    return lanes_.size() - 1;
}

bool FrameSender::AudioHasPts() const {
    return format_ != StreamFormat::kS20150608 && format_ != StreamFormat::kSmf20150608;
}

void FrameSender::SetVideo(DeviceFrame& f, const VideoFrame& video) {
    f.type = video.key ? kFrameKey : kFrameVideo;
    f.codec = 0;
    f.data = video.data.data();
    f.size = video.data.size();
}

void FrameSender::SetAudio(DeviceFrame& f, const std::vector<uint8_t>& audio, int64_t codec) const {
    f.type = kFrameAudio;
    f.codec = uint8_t(codec);
    f.data = audio.data();
    f.size = audio.size();
    // Formats without audio stamps get pts 0, whatever the caller set.
    if (!AudioHasPts()) {
        f.pts = 0;
    }
}

void FrameSender::Emit(size_t lane, DeviceFrame frame, std::vector<uint8_t>& out, int64_t outBase,
                       std::deque<int64_t>& cuts) {
    Send(lane, frame, false, out, outBase, cuts);
}

void FrameSender::EmitEnd(size_t lane, std::vector<uint8_t>& out, int64_t outBase, std::deque<int64_t>& cuts) {
    // Static, so the frame's data pointer stays valid while Send copies it.
    static const uint8_t kZero[4] = {0, 0, 0, 0};
    DeviceFrame f;
    f.type = kFrameControl;
    f.codec = 0;
    f.data = kZero;
    f.size = sizeof kZero;
    f.pts = 0;
    f.time = 0;
    Send(lane, f, true, out, outBase, cuts);
}

uint64_t FrameSender::NextRandom() {
    uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void FrameSender::Send(size_t laneIndex, DeviceFrame frame, bool isEnd, std::vector<uint8_t>& out, int64_t outBase,
                       std::deque<int64_t>& cuts) {
    Lane& lane = lanes_[laneIndex];
    // The 16-bit counter wraps to 0 after 65535.
    frame.number = lane.nextFrame++;
    // Read before Cut, so the log records the sequence number of the frame's first packet.
    const uint16_t firstSeq = lane.writer->nextSeq();
    const std::vector<Bytes> packets = lane.writer->Cut(frame);
    const size_t n = packets.size();

    // Packet indices in the order they are sent, and garbage before one of them.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    std::string faults;
    auto add = [&faults](const std::string& member) { faults += (faults.empty() ? "" : ",") + member; };
    // Needs four packets so the first and last keep their places: 4 packets go out as 0,2,1,3.
    if (!isEnd && n >= 4 && Touches(faults_.reorderEvery, lane.reorderSeen)) {
        std::swap(order[1], order[2]);
        add("\"reorder\":[1,2]");
    }
    // Removes packet 1 wherever reordering put it. At least three packets are needed, so the first
    // and last survive: 0,2,1,3 becomes 0,2,3.
    if (!isEnd && n >= 3 && Touches(faults_.dropEvery, lane.dropSeen)) {
        order.erase(std::find(order.begin(), order.end(), size_t(1)));
        add("\"drop\":1");
    }
    // After a drop on the same frame, packet 1 is gone and nothing is duplicated, though the
    // counter has already advanced. Otherwise 0,1,2 goes out as 0,1,1,2.
    if (!isEnd && n >= 3 && Touches(faults_.duplicateEvery, lane.duplicateSeen)) {
        const auto at = std::find(order.begin(), order.end(), size_t(1));
        if (at != order.end()) {
            order.insert(at + 1, size_t(1));
            add("\"duplicate\":1");
        }
    }
    // Garbage goes just before the last packet in send order. order.back() is the index of that
    // packet, which the log names.
    size_t garbageAt = SIZE_MAX;  // position in order
    if (!isEnd && Touches(faults_.streamGarbageEvery, lane.garbageSeen)) {
        garbageAt = order.size() - 1;
        add("\"garbage\":{\"before\":" + std::to_string(order.back()) +
            ",\"bytes\":" + std::to_string(faults_.streamGarbageBytes) + "}");
    }
    const bool split = !isEnd && Touches(faults_.splitEvery, lane.splitSeen);
    if (split) {
        add("\"split\":true");
    }

    // begin and end are absolute stream positions of this frame's bytes.
    const int64_t begin = outBase + int64_t(out.size());
    for (size_t k = 0; k < order.size(); ++k) {
        if (k == garbageAt) {
            for (int64_t g = 0; g < faults_.streamGarbageBytes; ++g) {
                // The bytes cycle through the 16 values from kGarbageBase up.
                out.push_back(uint8_t(kGarbageBase + (g % 16)));
            }
        }
        const Bytes& p = packets[order[k]];
        out.insert(out.end(), p.begin(), p.end());
    }
    const int64_t end = outBase + int64_t(out.size());
    if (split) {
        // Writes of 1..split_max bytes, the frame's bytes apart from their neighbours'.
        for (int64_t at = begin; at < end; at += 1 + int64_t(NextRandom() % uint64_t(faults_.splitMax))) {
            cuts.push_back(at);
        }
        cuts.push_back(end);
    }
    ++framesSent_;
    // Counts what went out: a duplicated packet twice, a dropped one not at all.
    packetsSent_ += int64_t(order.size());

    if (log_ != nullptr) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "{\"session\":%" PRId64 ",\"stream\":%d,\"frame\":%u,\"type\":%u,\"codec\":%u,\"pts\":%" PRIu64
                      ",\"time\":%" PRId64 ",\"size\":%zu,\"fnv1a\":\"%016" PRIx64
                      "\",\"packets\":%zu,\"seq\":%u,\"faults\":{",
                      session_, lane.stream, unsigned(frame.number), unsigned(frame.type), unsigned(frame.codec),
                      frame.pts, frame.time, frame.size, Fnv1a64(frame.data, frame.size), n, unsigned(firstSeq));
        // packets in the log is the count the writer cut, before drops or duplicates. The faults
        // object is closed here.
        log_->Write(line + faults + "}}");
    }
}

}  // namespace mediasim
