#include "decoder/MediaPacing.h"

#include <algorithm>
#include <atomic>

namespace {

constexpr uint32_t kBadParameter = 0x80060000u;

// Only D is stored; the derived values are recomputed from it, so a reader
// never sees a D with the derived values of another.
std::atomic<int32_t> g_liveDelay{CMediaPacing::kDefaultDelay};

}  // namespace

CMediaPacing::LiveDelay CMediaPacing::LiveDelay::From(int32_t delay) {
    LiveDelay d;
    d.nDelay = delay;
    d.nLow = delay - delay / 10;
    d.nHigh = delay + delay / 10;
    d.nQuarter = delay / 20;
    d.nFifth = delay / 5;
    return d;
}

uint32_t CMediaPacing::SetLiveDelay(int32_t delay) {
    if (delay <= 0) {
        return kBadParameter;
    }
    g_liveDelay.store(std::clamp(delay, kMinDelay, kMaxDelay));
    return 0;
}

CMediaPacing::LiveDelay CMediaPacing::GetLiveDelay() { return LiveDelay::From(g_liveDelay.load()); }

uint32_t CMediaPacing::LiveWait(const LiveDelay& d, uint64_t frame, uint64_t newest, uint64_t last, bool drawn,
                                int32_t queuedVideo) {
    if (!drawn) {
        return 0;
    }
    int32_t wait = int32_t(uint32_t(frame) - uint32_t(last));
    if (wait <= 0) {
        return 0;
    }
    const bool inBand = newest >= frame + uint64_t(d.nLow) && newest <= frame + uint64_t(d.nHigh);
    // Divisors stay above 0 for every delay the setter lets through (D >= 30);
    // the guards keep a hand-made LiveDelay from dividing by zero.
    const int32_t halfFifth = d.nFifth / 2;
    const int32_t k = d.nQuarter > 0 ? d.nFifth / d.nQuarter : 0;
    if (newest == 0 || inBand) {
        // keep the stamp difference
    } else if (newest > frame + uint64_t(d.nDelay)) {
        // The backlog is longer than the delay: catch up a little.
        const int32_t over = int32_t(uint32_t(newest - frame - uint64_t(d.nDelay)));
        if (over > d.nFifth && halfFifth > 0) {
            wait -= 5 * (over / halfFifth);
        }
    } else if (newest > frame && queuedVideo != 0) {
        // The backlog is shorter than the delay: hold back to build it up.
        const int32_t under = int32_t(uint32_t(frame - newest)) + d.nDelay;
        if (under > d.nFifth && k / 2 > 0) {
            wait += (under / k) * (under / (k / 2) + 5) / d.nQuarter;
        }
    }
    if (wait <= 0) {
        return 0;
    }
    return std::min(uint32_t(wait), kLongestLiveWait);
}

CMediaPacing::PlaybackStep CMediaPacing::PacePlayback(PlaybackClock& clock, uint64_t frame, uint32_t now,
                                                      float speed) {
    PlaybackStep step;
    if (clock.IsClear()) {
        clock.nStartStamp = frame;
        clock.nStartTick = now;
        step.nSleepMs = 40;
        return step;
    }
    if (!(speed > 0.0f)) {
        speed = 1.0f;  // the speed setter never stores one, but a division by it must not happen
    }
    const uint32_t due = uint32_t(frame) - uint32_t(clock.nStartStamp);
    const uint32_t elapsed = now - clock.nStartTick;
    const uint32_t played = uint32_t(double(speed) * double(elapsed));
    if (due <= played) {
        step.bDropToKey = uint32_t(due + 1000) < played;
        return step;
    }
    const uint32_t w = uint32_t(double(due - played) / double(speed));
    // A jump in the stamps is judged on the stream's own time: scaled by a
    // slow speed, an ordinary frame gap of a slow stream would pass for one
    // and be played at once, faster than normal speed.
    const uint32_t ahead = speed < 1.0f ? due - played : w;
    if (ahead >= 2001) {
        // Far ahead of the clock (a jump in the stamps): start again from here.
        clock.Clear();
        step.nSleepMs = 33;
    } else if (w >= 51) {
        step.nSleepMs = 50;
        step.bDecodeNow = false;
    } else {
        step.nSleepMs = w;
    }
    return step;
}

bool CMediaPacing::SpeedOf(int32_t playSpeed, float* speed) {
    static constexpr float kSpeeds[] = {1.0f / 16, 1.0f / 8, 1.0f / 4, 1.0f / 2, 0.0f, 1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    if (playSpeed < -4 || playSpeed > 5 || playSpeed == 0) {
        return false;
    }
    *speed = kSpeeds[playSpeed + 4];
    return true;
}
