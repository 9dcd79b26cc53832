#include "DeviceStream.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace mediasim {

namespace {

// Garbage never holds 0x81 or 0x91 (the first byte of a stdsc header) nor an
// ASCII character (the "01cd", "S0cd" and "01dc" marks), so no position in
// it can be taken for a packet header of any of the formats.
constexpr uint8_t kGarbageBase = 0xA0;

bool Touches(int64_t every, int64_t& seen) {
    if (every <= 0) {
        return false;
    }
    ++seen;
    return seen % every == 0;
}

}  // namespace

std::unique_ptr<DeviceStream> DeviceStream::Create(const StreamConfig& stream, const Faults& faults, bool recorded,
                                                   int64_t session, FrameLog* log, std::string& error) {
    std::unique_ptr<DeviceStream> d(new DeviceStream());
    if (!ParseStreamFormat(stream.format, d->format_)) {
        error = "unknown stream format \"" + stream.format + "\"";
        return nullptr;
    }
    d->cfg_ = stream;
    d->faults_ = faults;
    d->recorded_ = recorded;
    d->session_ = session;
    d->log_ = log;
    d->speed_ = stream.speed >= 0 ? stream.speed : (recorded ? 0.0 : 1.0);
    d->ptsOrigin_ = stream.ptsOrigin >= 0 ? stream.ptsOrigin : stream.startTime * 1000;
    // SplitMix64 state: the same seed gives the same splits on any machine.
    d->random_ = uint64_t(faults.seed);
    const int channels = d->format_ == StreamFormat::kSmf20150608 ? int(stream.channels) : 1;
    for (int s = 0; s < channels; ++s) {
        Lane lane;
        lane.clip = GetVideoClip(stream, s, error);
        if (!lane.clip) {
            return nullptr;
        }
        lane.writer = std::make_unique<PacketWriter>(d->format_, s, size_t(stream.payload),
                                                     stream.datePtsByteOrder == 1, uint16_t(stream.firstSeq));
        lane.nextFrame = uint16_t(stream.firstFrame);
        d->lanes_.push_back(std::move(lane));
    }
    d->videoFrames_ = stream.frames > 0 ? stream.frames : int64_t(d->lanes_[0].clip->frames.size());
    d->videoEndMs_ = d->videoFrames_ * 1000 / stream.fps;
    if (!stream.audio.file.empty()) {
        std::ifstream in(stream.audio.file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t size = size_t(stream.audio.frameBytes);
        for (size_t off = 0; size > 0 && off + size <= bytes.size(); off += size) {
            d->audio_.emplace_back(bytes.begin() + std::ptrdiff_t(off), bytes.begin() + std::ptrdiff_t(off + size));
        }
        if (d->audio_.empty()) {
            error = "audio file " + stream.audio.file + " holds no whole frame of " + std::to_string(size) + " bytes";
            return nullptr;
        }
    }
    return d;
}

void DeviceStream::Start(Clock::time_point now) { start_ = now; }

std::string DeviceStream::Describe() const {
    std::string text = std::string("format=") + StreamFormatName(format_) + " kind=" +
                       (recorded_ ? "recorded" : "live") + " channels=" + std::to_string(lanes_.size()) +
                       " video=" + lanes_[0].clip->what;
    if (recorded_) {
        text += " frames=" + std::to_string(videoFrames_);
    }
    if (!audio_.empty()) {
        text += " audio=" + cfg_.audio.file;
    }
    return text;
}

int64_t DeviceStream::SlotTimeMs() const {
    if (kind_ == Kind::kVideo) {
        return video_ * 1000 / cfg_.fps;
    }
    return audioIndex_ * 1000 / cfg_.audio.perSecond;
}

bool DeviceStream::PickSlot() {
    const int64_t tv = video_ * 1000 / cfg_.fps;
    const bool videoLeft = !recorded_ || video_ < videoFrames_;
    bool audioLeft = !audio_.empty();
    int64_t ta = 0;
    if (audioLeft) {
        ta = audioIndex_ * 1000 / cfg_.audio.perSecond;
        audioLeft = !recorded_ || ta < videoEndMs_;
    }
    if (!videoLeft && !audioLeft) {
        return false;
    }
    // At equal times the video frame goes first.
    kind_ = videoLeft && (!audioLeft || tv <= ta) ? Kind::kVideo : Kind::kAudio;
    return true;
}

DeviceStream::Clock::time_point DeviceStream::NextDue() const {
    if (phase_ == Phase::kDone) {
        return Clock::time_point::max();
    }
    if (phase_ == Phase::kEnd || speed_ <= 0) {
        return start_;
    }
    // The slot may not be picked yet; its time is that of the earlier kind.
    int64_t ms = 0;
    if (cursor_ > 0) {
        ms = SlotTimeMs();
    } else {
        const bool videoLeft = !recorded_ || video_ < videoFrames_;
        const int64_t tv = video_ * 1000 / cfg_.fps;
        ms = videoLeft ? tv : INT64_MAX;
        if (!audio_.empty()) {
            const int64_t ta = audioIndex_ * 1000 / cfg_.audio.perSecond;
            if (!recorded_ || ta < videoEndMs_) {
                ms = std::min(ms, ta);
            }
        }
        if (ms == INT64_MAX) {
            return start_;  // only the end packets are left
        }
    }
    return start_ + std::chrono::microseconds(int64_t(double(ms) * 1000.0 / speed_));
}

void DeviceStream::Produce(Clock::time_point now, size_t budget, std::vector<uint8_t>& out, int64_t outBase,
                           std::deque<int64_t>& cuts) {
    const size_t before = out.size();
    bool first = true;
    while (phase_ != Phase::kDone && (first || out.size() - before < budget) && NextDue() <= now) {
        first = false;
        const int stream = cursor_;
        DeviceFrame f;
        if (phase_ == Phase::kFrames && cursor_ == 0 && !PickSlot()) {
            phase_ = Phase::kEnd;
        }
        if (phase_ == Phase::kEnd) {
            // The end of a recorded file: type 4, codec 0, four zero bytes.
            static const uint8_t kZero[4] = {0, 0, 0, 0};
            f.type = kFrameControl;
            f.codec = 0;
            f.data = kZero;
            f.size = sizeof kZero;
            f.pts = 0;
            f.time = 0;
            Emit(stream, f, out, outBase, cuts);
            if (++cursor_ == int(lanes_.size())) {
                phase_ = Phase::kDone;
            }
            continue;
        }
        const int64_t ms = SlotTimeMs();
        f.time = cfg_.startTime + ms / 1000;
        f.pts = uint64_t(ptsOrigin_ + ms);
        if (kind_ == Kind::kVideo) {
            const VideoClip& clip = *lanes_[size_t(stream)].clip;
            const VideoFrame& vf = clip.frames[size_t(video_ % int64_t(clip.frames.size()))];
            f.type = vf.key ? kFrameKey : kFrameVideo;
            f.codec = 0;
            f.data = vf.data.data();
            f.size = vf.data.size();
        } else {
            const std::vector<uint8_t>& af = audio_[size_t(audioIndex_ % int64_t(audio_.size()))];
            f.type = kFrameAudio;
            f.codec = uint8_t(cfg_.audio.codec);
            f.data = af.data();
            f.size = af.size();
            if (format_ == StreamFormat::kS20150608 || format_ == StreamFormat::kSmf20150608) {
                f.pts = 0;  // these formats time-stamp video only
            }
        }
        Emit(stream, f, out, outBase, cuts);
        if (++cursor_ == int(lanes_.size())) {
            cursor_ = 0;
            if (kind_ == Kind::kVideo) {
                ++video_;
            } else {
                ++audioIndex_;
            }
        }
    }
}

uint64_t DeviceStream::NextRandom() {
    uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void DeviceStream::Emit(int stream, DeviceFrame frame, std::vector<uint8_t>& out, int64_t outBase,
                        std::deque<int64_t>& cuts) {
    Lane& lane = lanes_[size_t(stream)];
    frame.number = lane.nextFrame++;
    const uint16_t firstSeq = lane.writer->nextSeq();
    const std::vector<Bytes> packets = lane.writer->Cut(frame);
    const size_t n = packets.size();
    const bool isEnd = phase_ != Phase::kFrames;

    // Packet indices in the order they are sent, and garbage before one of them.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    std::string faults;
    auto add = [&faults](const std::string& member) { faults += (faults.empty() ? "" : ",") + member; };
    if (!isEnd && n >= 4 && Touches(faults_.reorderEvery, lane.reorderSeen)) {
        std::swap(order[1], order[2]);
        add("\"reorder\":[1,2]");
    }
    if (!isEnd && n >= 3 && Touches(faults_.dropEvery, lane.dropSeen)) {
        order.erase(std::find(order.begin(), order.end(), size_t(1)));
        add("\"drop\":1");
    }
    if (!isEnd && n >= 3 && Touches(faults_.duplicateEvery, lane.duplicateSeen)) {
        const auto at = std::find(order.begin(), order.end(), size_t(1));
        if (at != order.end()) {
            order.insert(at + 1, size_t(1));
            add("\"duplicate\":1");
        }
    }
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

    const int64_t begin = outBase + int64_t(out.size());
    for (size_t k = 0; k < order.size(); ++k) {
        if (k == garbageAt) {
            for (int64_t g = 0; g < faults_.streamGarbageBytes; ++g) {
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
    packetsSent_ += int64_t(order.size());

    if (log_ != nullptr) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "{\"session\":%" PRId64 ",\"stream\":%d,\"frame\":%u,\"type\":%u,\"codec\":%u,\"pts\":%" PRIu64
                      ",\"time\":%" PRId64 ",\"size\":%zu,\"fnv1a\":\"%016" PRIx64
                      "\",\"packets\":%zu,\"seq\":%u,\"faults\":{",
                      session_, stream, unsigned(frame.number), unsigned(frame.type), unsigned(frame.codec),
                      frame.pts, frame.time, frame.size, Fnv1a64(frame.data, frame.size), n, unsigned(firstSeq));
        log_->Write(line + faults + "}}");
    }
}

}  // namespace mediasim
