// When a single-stream decoder shows its next picture: the live delay of the
// process and the two pacing rules (live video and remote playback), as pure
// computations the decoding thread applies and tests can call directly.
#pragma once

#include <cstdint>

class CMediaPacing {
public:
    // The live delay D (milliseconds) and the values derived from it.
    struct LiveDelay {
        int32_t nDelay = 400;  // D
        int32_t nLow = 360;    // D - D/10
        int32_t nHigh = 440;   // D + D/10
        int32_t nQuarter = 20; // Q = D/20
        int32_t nFifth = 80;   // F = D/5

        static LiveDelay From(int32_t delay);
    };

    static constexpr int32_t kDefaultDelay = 400;
    static constexpr int32_t kMinDelay = 30;
    static constexpr int32_t kMaxDelay = 10000;
    // The longest single wait of live pacing.
    static constexpr uint32_t kLongestLiveWait = 600;

    // The process-wide live delay: a value not above 0 is refused (0x80060000)
    // and leaves it as it was; others are clamped to 30..10000. 0 on success.
    static uint32_t SetLiveDelay(int32_t delay);
    static LiveDelay GetLiveDelay();

    // Live pacing before a video frame is shown: the milliseconds to wait
    // (0..600). frame: its time stamp P; newest: the newest video time stamp
    // received N (0: none); last: the last decoded one L; drawn: something has
    // been drawn; queuedVideo: video frames still queued. The wait is the
    // stamp difference P - L, shortened while the backlog N - P is longer
    // than D and lengthened while it is shorter and video is queued.
    static uint32_t LiveWait(const LiveDelay& delay, uint64_t frame, uint64_t newest, uint64_t last, bool drawn,
                             int32_t queuedVideo);

    // The playback clock: the time stamp and tick at which it started; clear
    // (start stamp 0) until the next frame starts it.
    struct PlaybackClock {
        uint64_t nStartStamp = 0;
        uint32_t nStartTick = 0;

        void Clear() { nStartStamp = 0, nStartTick = 0; }
        bool IsClear() const { return nStartStamp == 0; }
    };

    struct PlaybackStep {
        bool bDecodeNow = true;   // false: keep the frame and try again
        uint32_t nSleepMs = 0;    // wait this long first
        bool bDropToKey = false;  // more than a second late: resume at the next key frame
    };

    // Playback pacing before a video frame with time stamp `frame` is decoded
    // at tick `now` and the given speed; may start or clear the clock.
    static PlaybackStep PacePlayback(PlaybackClock& clock, uint64_t frame, uint32_t now, float speed);

    // The "PLAYSPEED" code of normal speed.
    static constexpr int32_t kNormalPlaySpeed = 1;

    // The speed factor of a "PLAYSPEED" value: -4..-1 give 1/16..1/2, 1..5
    // give 1, 2, 4, 8, 16; false for 0 and anything outside -4..5.
    static bool SpeedOf(int32_t playSpeed, float* speed);
};
