#include "LibraryStream.h"

#include <algorithm>

#include "ParamReader.h"

namespace mediasim {

namespace {

constexpr int64_t kMsPerDay = kDaySeconds * 1000;
// A longer step between two frames' recording times is a jump (the gap
// between two recordings): playback goes on without waiting it out.
constexpr int64_t kJumpMs = 1000;

// "CTRLFLAG" values.
constexpr int64_t kResume = 0;
constexpr int64_t kPause = 1;
constexpr int64_t kStop = 2;
constexpr int64_t kSpeed = 3;
constexpr int64_t kUnsupported = 4;  // known to the clients, not acted upon here
constexpr int64_t kReset = 5;
// "PLAYSPEED" 1..5 with kSpeed: 1, 2, 4, 8, 16 times.
constexpr int64_t kMaxPlaySpeed = 5;

int64_t CeilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// On a grid of rate frames a second (frame n at n x 1000 / rate ms): the
// first frame at or after ms, and the last one at or before it.
int64_t FirstAtOrAfter(int64_t ms, int64_t rate) { return CeilDiv(ms * rate, 1000); }
int64_t LastAtOrBefore(int64_t ms, int64_t rate) { return CeilDiv((ms + 1) * rate, 1000) - 1; }

}  // namespace

std::unique_ptr<LibraryStream> LibraryStream::Create(const PlaybackRequest& request, const StreamConfig& stream,
                                                     const Faults& faults, int64_t session, FrameLog* log,
                                                     std::string& error) {
    std::unique_ptr<LibraryStream> d(new LibraryStream());
    d->request_ = request;
    d->cfg_ = stream;
    // Several channels always travel in smf20150608; one in the configured format.
    const std::string name = request.multi()          ? "smf20150608"
                             : stream.format.empty() ? kDefaultStreamFormat
                                                     : stream.format;
    StreamFormat format = StreamFormat::kS20150608;
    if (!ParseStreamFormat(name, format)) {
        error = "unknown stream format \"" + name + "\"";
        return nullptr;
    }
    d->sender_ = std::make_unique<FrameSender>(format, stream, faults, session, log);
    for (int64_t channel : request.channels()) {
        Lane lane;
        lane.channel = channel;
        lane.clip = GetVideoClip(stream, int(channel - 1), error);
        if (!lane.clip) {
            return nullptr;
        }
        // The stream number of smf20150608 is the channel's; the other formats have one stream.
        lane.sender = d->sender_->AddLane(format == StreamFormat::kSmf20150608 ? int(channel - 1) : 0);
        d->lanes_.push_back(std::move(lane));
    }
    if (!stream.audio.file.empty()) {
        d->audio_ = GetAudioClip(stream.audio, error);
        if (!d->audio_) {
            return nullptr;
        }
    }
    d->Load(request.pieces());
    return d;
}

void LibraryStream::Load(const std::vector<PlayPiece>& pieces) {
    for (Lane& lane : lanes_) {
        lane.pieces.clear();
        for (const PlayPiece& p : pieces) {
            if (p.channel == lane.channel) {
                lane.pieces.push_back(p);
            }
        }
        lane.piece = 0;
        lane.kEnd = -1;
        lane.jEnd = -1;
        lane.lastK = -1;
        lane.lastJ = -1;
    }
    lastMs_ = -1;
    Pick();
}

int64_t LibraryStream::VideoMs(int64_t k) const { return k * 1000 / cfg_.fps; }

int64_t LibraryStream::AudioMs(int64_t j) const { return j * 1000 / cfg_.audio.perSecond; }

// The same recording time always gives the same frame: the clip runs from
// the start of each day.
const VideoFrame& LibraryStream::VideoAt(const Lane& lane, int64_t k) const {
    const int64_t dayFrames = kDaySeconds * cfg_.fps;
    const int64_t inDay = k - VideoMs(k) / kMsPerDay * dayFrames;
    return lane.clip->frames[size_t(inDay % int64_t(lane.clip->frames.size()))];
}

bool LibraryStream::OpenPiece(Lane& lane) {
    const int64_t fps = cfg_.fps;
    const int64_t clipLength = int64_t(lane.clip->frames.size());
    while (lane.piece < lane.pieces.size()) {
        const PlayPiece& p = lane.pieces[lane.piece++];
        const int64_t runFirst = FirstAtOrAfter(p.runStart * 1000, fps);
        const int64_t kEnd = LastAtOrBefore((p.to + 1) * 1000 - 1, fps);
        const int64_t k0 = std::max(LastAtOrBefore(p.from * 1000, fps), runFirst);
        // The last key frame at or before the start, within the run; else the
        // first one after it; a clip without any key frame starts anywhere.
        int64_t start = k0;
        bool found = false;
        for (int64_t k = k0; k >= runFirst && k > k0 - clipLength; --k) {
            if (VideoAt(lane, k).key) {
                start = k;
                found = true;
                break;
            }
        }
        for (int64_t k = k0 + 1; !found && k <= kEnd && k <= k0 + clipLength; ++k) {
            if (VideoAt(lane, k).key) {
                start = k;
                found = true;
            }
        }
        // What was sent already is not sent again; the lane goes on after it.
        start = std::max(start, lane.lastK + 1);
        if (start > kEnd) {
            continue;
        }
        lane.k = start;
        lane.kEnd = kEnd;
        if (audio_) {
            lane.j = std::max(FirstAtOrAfter(VideoMs(start), cfg_.audio.perSecond), lane.lastJ + 1);
            lane.jEnd = LastAtOrBefore((p.to + 1) * 1000 - 1, cfg_.audio.perSecond);
        }
        return true;
    }
    return false;
}

void LibraryStream::Pick() {
    next_ = Next();
    for (size_t i = 0; i < lanes_.size(); ++i) {
        Lane& lane = lanes_[i];
        if (lane.k > lane.kEnd && (!audio_ || lane.j > lane.jEnd) && !OpenPiece(lane)) {
            continue;
        }
        // At equal times video before audio, lower stream numbers first.
        if (lane.k <= lane.kEnd) {
            const int64_t ms = VideoMs(lane.k);
            if (!next_.valid || ms < next_.ms || (ms == next_.ms && next_.kind == Kind::kAudio)) {
                next_ = {true, ms, Kind::kVideo, i};
            }
        }
        if (audio_ && lane.j <= lane.jEnd) {
            const int64_t ms = AudioMs(lane.j);
            if (!next_.valid || ms < next_.ms) {
                next_ = {true, ms, Kind::kAudio, i};
            }
        }
    }
    if (next_.valid && lastMs_ >= 0 && next_.ms - lastMs_ > kJumpMs) {
        // Over a gap: the next frame comes one frame interval after the last one.
        anchorWall_ += std::chrono::microseconds((lastMs_ - anchorMs_) * 1000 / speed_ + 1000000 / cfg_.fps / speed_);
        anchorMs_ = next_.ms;
    }
}

void LibraryStream::Anchor(Clock::time_point wall) {
    anchorWall_ = wall;
    anchorMs_ = next_.valid ? next_.ms : lastMs_;
}

void LibraryStream::Start(Clock::time_point now) { Anchor(now); }

LibraryStream::Clock::time_point LibraryStream::NextDue() const {
    if (phase_ == Phase::kDone || phase_ == Phase::kStopped || paused_) {
        return Clock::time_point::max();
    }
    if (phase_ == Phase::kEnd || request_.download() || !next_.valid) {
        return anchorWall_;
    }
    return PacedDue() - std::chrono::milliseconds(cfg_.leadMs);
}

LibraryStream::Clock::time_point LibraryStream::PacedDue() const {
    return anchorWall_ + std::chrono::microseconds((next_.ms - anchorMs_) * 1000 / speed_);
}

void LibraryStream::Reanchor(Clock::time_point now) {
    // What is already sent ahead stays ahead: the next frame keeps its place
    // and the new pace starts there, so a control sends no burst.
    Anchor(next_.valid && !paused_ ? std::max(now, PacedDue()) : now);
}

void LibraryStream::Produce(Clock::time_point now, size_t budget, std::vector<uint8_t>& out, int64_t outBase,
                            std::deque<int64_t>& cuts) {
    const size_t before = out.size();
    bool first = true;
    while ((first || out.size() - before < budget) && NextDue() <= now) {
        first = false;
        if (phase_ == Phase::kFrames && !next_.valid) {
            phase_ = Phase::kEnd;
            endCursor_ = 0;
        }
        if (phase_ == Phase::kEnd) {
            sender_->EmitEnd(lanes_[endCursor_].sender, out, outBase, cuts);
            if (++endCursor_ == lanes_.size()) {
                phase_ = Phase::kDone;
            }
            continue;
        }
        Lane& lane = lanes_[next_.lane];
        DeviceFrame f;
        f.time = next_.ms / 1000;
        f.pts = uint64_t(next_.ms);
        if (next_.kind == Kind::kVideo) {
            FrameSender::SetVideo(f, VideoAt(lane, lane.k));
            lane.lastK = lane.k++;
        } else {
            const int64_t inDay = lane.j - AudioMs(lane.j) / kMsPerDay * kDaySeconds * cfg_.audio.perSecond;
            sender_->SetAudio(f, audio_->frames[size_t(inDay % int64_t(audio_->frames.size()))], cfg_.audio.codec);
            lane.lastJ = lane.j++;
        }
        sender_->Emit(lane.sender, f, out, outBase, cuts);
        lastMs_ = next_.ms;
        Pick();
    }
}

std::string LibraryStream::Position() const { return next_.valid ? std::to_string(next_.ms / 1000) : "end"; }

bool LibraryStream::Control(const Json::Value& param, Clock::time_point now, std::string& text) {
    ParamReader r(param);
    int64_t flag = 0;
    int64_t playSpeed = 0;
    int64_t time = 0;
    r.Int("CTRLFLAG", kResume, kReset, flag, true);
    if (r.ok() && flag == kSpeed) {
        r.Int("PLAYSPEED", 1, kMaxPlaySpeed, playSpeed, true);
    }
    if (r.ok() && flag == kReset) {
        r.Int("TIME", 0, INT64_MAX, time, true);
    }
    if (r.ok() && flag == kUnsupported) {
        r.Fail("\"CTRLFLAG\" 4 is not acted upon");
    }
    if (r.ok() && phase_ == Phase::kStopped) {
        r.Fail("the stream was stopped");
    }
    if (!r.ok()) {
        text = "control " + r.problem() + "; nothing changed";
        return false;
    }
    switch (flag) {
        case kResume:
            paused_ = false;
            speed_ = 1;
            Reanchor(now);
            break;
        case kPause:
            paused_ = true;
            break;
        case kStop:
            phase_ = Phase::kStopped;
            break;
        case kSpeed:
            Reanchor(now);
            speed_ = int64_t(1) << (playSpeed - 1);
            break;
        case kReset:
            // Also after the end: the stream plays again from there, and a
            // time with nothing after it ends the stream (again).
            Load(request_.From(time));
            phase_ = Phase::kFrames;
            Anchor(now);
            break;
    }
    text = "flag=" + std::to_string(flag) + " speed=" + std::to_string(speed_) +
           " position=" + Position();
    return true;
}

std::string LibraryStream::Describe() const {
    std::string channels;
    for (const Lane& lane : lanes_) {
        channels += (channels.empty() ? "" : ",") + std::to_string(lane.channel);
    }
    std::string text = std::string("format=") + StreamFormatName(sender_->format()) +
                       " kind=" + (request_.download() ? "download" : "playback") +
                       " vehicle=" + std::to_string(request_.vehicle()) + " channels=" + channels +
                       " video=" + lanes_[0].clip->what + " pieces=" + std::to_string(request_.pieces().size()) +
                       " position=" + Position();
    if (audio_) {
        text += " audio=" + cfg_.audio.file;
    }
    return text;
}

}  // namespace mediasim
