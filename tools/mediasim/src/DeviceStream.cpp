/*
 * Paces the device stream of one media session. Create resolves the format, the default speed and
 * the time-stamp origin, loads one video clip per stream (several only for smf20150608) and an
 * optional audio clip, and hands encoding to a FrameSender with one lane per stream. Start fixes
 * the wall-clock origin, and Produce is then called repeatedly to append every frame whose time
 * has come. Video and audio slots are interleaved by media time, and each slot is emitted once per
 * stream. When a recorded stream runs out, every stream gets its end packets before the stream is
 * done.
 */
#include "DeviceStream.h"

#include <algorithm>

namespace mediasim {

std::unique_ptr<DeviceStream> DeviceStream::Create(const StreamConfig& stream, const Faults& faults, bool recorded,
                                                   int64_t session, FrameLog* log, std::string& error) {
    std::unique_ptr<DeviceStream> d(new DeviceStream());
    StreamFormat format = StreamFormat::kS20150608;
    if (!ParseStreamFormat(stream.format, format)) {
        error = "unknown stream format \"" + stream.format + "\"";
        return nullptr;
    }
    d->cfg_ = stream;
    d->recorded_ = recorded;
    // A speed of -1 picks the default for the kind: 1 (real time) for live and 0 (unpaced) for
    // recorded.
    d->speed_ = stream.speed >= 0 ? stream.speed : (recorded ? 0.0 : 1.0);
    d->ptsOrigin_ = stream.ptsOrigin >= 0 ? stream.ptsOrigin : stream.startTime * 1000;
    d->sender_ = std::make_unique<FrameSender>(format, stream, faults, session, log);
    // Only smf20150608 carries several streams; every other format gets one, whatever channels
    // says.
    const int channels = format == StreamFormat::kSmf20150608 ? int(stream.channels) : 1;
    for (int s = 0; s < channels; ++s) {
        std::shared_ptr<const VideoClip> clip = GetVideoClip(stream, s, error);
        if (!clip) {
            return nullptr;
        }
        d->clips_.push_back(std::move(clip));
        d->sender_->AddLane(s);
    }
    // When frames is 0, the length comes from the first clip, and videoEndMs_ cuts recorded audio
    // at the same point: for example, 100 frames at 25 fps stop audio at 4000 ms.
    d->videoFrames_ = stream.frames > 0 ? stream.frames : int64_t(d->clips_[0]->frames.size());
    d->videoEndMs_ = d->videoFrames_ * 1000 / stream.fps;
    if (!stream.audio.file.empty()) {
        d->audio_ = GetAudioClip(stream.audio, error);
        if (!d->audio_) {
            return nullptr;
        }
    }
    return d;
}

void DeviceStream::Start(Clock::time_point now) { start_ = now; }

std::string DeviceStream::Describe() const {
    std::string text = std::string("format=") + StreamFormatName(sender_->format()) + " kind=" +
                       (recorded_ ? "recorded" : "live") + " channels=" + std::to_string(clips_.size()) +
                       " video=" + clips_[0]->what;
    if (recorded_) {
        text += " frames=" + std::to_string(videoFrames_);
    }
    if (audio_) {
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

// Picks video or audio for the next slot by comparing their media times. It returns false only
// once a recorded stream has sent all its video frames and its audio before videoEndMs_; live
// streams never run out. With video at 25 fps and audio at 50 per second, the order is video 0,
// audio 0, audio 20, video 40, audio 40.
bool DeviceStream::PickSlot() {
    const int64_t tv = video_ * 1000 / cfg_.fps;
    const bool videoLeft = !recorded_ || video_ < videoFrames_;
    bool audioLeft = audio_ != nullptr;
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

// Returns the wall time at which the next slot is due. That is never once the stream is done, and
// at once for end packets or unpaced streams. Otherwise it is start_ plus media time divided by
// speed: 4000 ms at speed 2 is due 2 s after start.
DeviceStream::Clock::time_point DeviceStream::NextDue() const {
    if (phase_ == Phase::kDone) {
        return Clock::time_point::max();
    }
    if (phase_ == Phase::kEnd || speed_ <= 0) {
        return start_;
    }
    // The slot may not be picked yet; its time is that of the earlier kind.
    int64_t ms = 0;
    // Mid-slot (cursor_ past stream 0) the kind is already picked, so the remaining streams share
    // its time.
    if (cursor_ > 0) {
        ms = SlotTimeMs();
    } else {
        const bool videoLeft = !recorded_ || video_ < videoFrames_;
        const int64_t tv = video_ * 1000 / cfg_.fps;
        ms = videoLeft ? tv : INT64_MAX;
        if (audio_) {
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

// At least one item goes out per call even if it exceeds budget. After that, the loop stops once
// the bytes added reach budget or the next slot lies in the future. The video or audio counter
// advances only after the last stream has sent the slot.
void DeviceStream::Produce(Clock::time_point now, size_t budget, std::vector<uint8_t>& out, int64_t outBase,
                           std::deque<int64_t>& cuts) {
    const size_t before = out.size();
    bool first = true;
    while (phase_ != Phase::kDone && (first || out.size() - before < budget) && NextDue() <= now) {
        first = false;
        const int stream = cursor_;
        DeviceFrame f;
        // PickSlot runs only at the start of a slot. When nothing is left, cursor_ is 0, so end
        // packets go out for every stream from 0 up.
        if (phase_ == Phase::kFrames && cursor_ == 0 && !PickSlot()) {
            phase_ = Phase::kEnd;
        }
        if (phase_ == Phase::kEnd) {
            sender_->EmitEnd(size_t(stream), out, outBase, cuts);
            if (++cursor_ == int(clips_.size())) {
                phase_ = Phase::kDone;
            }
            continue;
        }
        const int64_t ms = SlotTimeMs();
        f.time = cfg_.startTime + ms / 1000;
        f.pts = uint64_t(ptsOrigin_ + ms);
        if (kind_ == Kind::kVideo) {
            const VideoClip& clip = *clips_[size_t(stream)];
            // The index wraps over the clip, so live streams and frames counts longer than the
            // clip repeat it.
            FrameSender::SetVideo(f, clip.frames[size_t(video_ % int64_t(clip.frames.size()))]);
        } else {
            sender_->SetAudio(f, audio_->frames[size_t(audioIndex_ % int64_t(audio_->frames.size()))],
                              cfg_.audio.codec);
        }
        sender_->Emit(size_t(stream), f, out, outBase, cuts);
        if (++cursor_ == int(clips_.size())) {
            cursor_ = 0;
            if (kind_ == Kind::kVideo) {
                ++video_;
            } else {
                ++audioIndex_;
            }
        }
    }
}

}  // namespace mediasim
