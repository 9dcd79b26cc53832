/*
 * Produces a device's audio for talk, listen and voice broadcast sessions. Serves picks out the
 * live registers this stream answers. Create resolves the format, talk codec, sound clip and
 * encoder, then sets up a FrameSender with a single lane. After Start fixes the time origin, the
 * caller polls NextDue and calls Produce, which encodes one kTalkFrameMs frame at a time and wraps
 * it in a voice-engine frame unless the format is stdsc. Produce stamps time and pts from the
 * frame index and hands the frame to the sender. An encoder failure is kept in failure_ and stops
 * every later frame.
 */
#include "VoiceStream.h"

#include "VoiceFrame.h"
#include "Wire.h"

namespace mediasim {

namespace {

constexpr int64_t kTalkDataType = 2;
constexpr int64_t kListenDataType = 3;
constexpr int64_t kBroadcastDataType = 4;

}  // namespace

bool VoiceStream::Serves(uint32_t registerType, const Json::Value& param) {
    // DATATYPE must be a JSON integer; a string such as "2" is not served.
    if (registerType != kTypeLive || !param.isObject() || !param["DATATYPE"].isIntegral()) {
        return false;
    }
    const int64_t type = param["DATATYPE"].asInt64();
    return type == kTalkDataType || type == kListenDataType || type == kBroadcastDataType;
}

std::unique_ptr<VoiceStream> VoiceStream::Create(const StreamConfig& stream, const Faults& faults, int64_t dataType,
                                                 int64_t session, FrameLog* log, std::string& error) {
    std::unique_ptr<VoiceStream> v(new VoiceStream());
    // The initial value matters only as the out-parameter's starting value; a successful parse
    // overwrites it.
    StreamFormat format = StreamFormat::kS20150608;
    if (!ParseStreamFormat(stream.format, format)) {
        error = "unknown stream format \"" + stream.format + "\"";
        return nullptr;
    }
    v->codec_ = FindTalkCodec(stream.talkAudio.codec);
    if (v->codec_ == nullptr) {
        error = "unknown talk codec \"" + stream.talkAudio.codec + "\"";
        return nullptr;
    }
    v->clip_ = GetPcmClip(stream.talkAudio, error);
    if (!v->clip_) {
        return nullptr;
    }
    v->encoder_ = AudioEncoder::Open(*v->codec_, v->clip_, error);
    if (!v->encoder_) {
        return nullptr;
    }
    v->cfg_ = stream;
    v->dataType_ = dataType;
    // A negative configured speed means unset and becomes 1.0; zero is kept and makes every frame
    // due at once (see NextDue).
    v->speed_ = stream.speed >= 0 ? stream.speed : 1.0;
    // Without an explicit origin, pts counts milliseconds from the configured start time.
    v->ptsOrigin_ = stream.ptsOrigin >= 0 ? stream.ptsOrigin : stream.startTime * 1000;
    v->voiceFrames_ = format != StreamFormat::kStdSc;
    v->sender_ = std::make_unique<FrameSender>(format, stream, faults, session, log);
    // One audio stream for the vehicle, whatever the channels.
    v->sender_->AddLane(0);
    return v;
}

VoiceStream::Clock::time_point VoiceStream::NextDue() const {
    if (!failure_.empty()) {
        // A failed stream is never due again, so the scheduler stops calling Produce for it.
        return Clock::time_point::max();
    }
    if (speed_ <= 0) {
        return start_;
    }
    const int64_t ms = next_ * kTalkFrameMs;
    // Frame n is due n*kTalkFrameMs/speed ms after start; at speed 2 frame 10 is due after
    // 5*kTalkFrameMs ms, half its audio time.
    return start_ + std::chrono::microseconds(int64_t(double(ms) * 1000.0 / speed_));
}

void VoiceStream::Produce(Clock::time_point now, size_t budget, std::vector<uint8_t>& out, int64_t outBase,
                          std::deque<int64_t>& cuts) {
    const size_t before = out.size();
    std::vector<uint8_t> codes;
    bool first = true;
    // At least one frame goes out per call even with a zero budget; after that the loop stops once
    // the bytes appended reach budget or the next frame is not yet due.
    while (failure_.empty() && (first || out.size() - before < budget) && NextDue() <= now) {
        first = false;
        // On failure the reason is already in failure_, and NextDue turns to never.
        if (!encoder_->Next(codes, failure_)) {
            return;
        }
        // counter_ is a uint8_t, so the voice-engine counter wraps from 255 to 0.
        const std::vector<uint8_t> payload = voiceFrames_ ? VoiceFrame::Wrap(codes, counter_++) : codes;
        const int64_t ms = next_ * kTalkFrameMs;
        DeviceFrame f;
        // Whole seconds of audio so far are added to the start time; pts keeps the millisecond
        // detail.
        f.time = cfg_.startTime + ms / 1000;
        f.pts = uint64_t(ptsOrigin_ + ms);
        sender_->SetAudio(f, payload, codec_->wire);
        sender_->Emit(0, f, out, outBase, cuts);
        ++next_;
    }
}

std::string VoiceStream::Describe() const {
    return std::string("format=") + StreamFormatName(sender_->format()) + " kind=audio datatype=" +
           std::to_string(dataType_) + " codec=" + codec_->name + " sound=" + clip_->what;
}

}  // namespace mediasim
