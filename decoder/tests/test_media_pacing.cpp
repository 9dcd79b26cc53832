// The pacing rules of the single-stream decoder, computed directly: the live
// delay and its derived values, the live wait, the playback clock and the
// speed factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "decoder/MediaPacing.h"

namespace {

using Delay = CMediaPacing::LiveDelay;

// Restores the process-wide delay after each test.
class LiveDelayTest : public ::testing::Test {
protected:
    void TearDown() override { CMediaPacing::SetLiveDelay(CMediaPacing::kDefaultDelay); }
};

TEST_F(LiveDelayTest, DerivedValuesAndTheSetRule) {
    const Delay d = Delay::From(400);
    EXPECT_EQ(d.nDelay, 400);
    EXPECT_EQ(d.nLow, 360);
    EXPECT_EQ(d.nHigh, 440);
    EXPECT_EQ(d.nQuarter, 20);
    EXPECT_EQ(d.nFifth, 80);
    EXPECT_EQ(CMediaPacing::GetLiveDelay().nDelay, 400) << "the default";

    const struct {
        int32_t value;
        uint32_t result;
        int32_t delay;  // afterwards
    } cases[] = {
        {1000, 0, 1000}, {0, 0x80060000u, 1000}, {-5, 0x80060000u, 1000},
        {5, 0, 30},      {20000, 0, 10000},      {30, 0, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(CMediaPacing::SetLiveDelay(c.value), c.result);
        const Delay now = CMediaPacing::GetLiveDelay();
        EXPECT_EQ(now.nDelay, c.delay);
        EXPECT_EQ(now.nLow, c.delay - c.delay / 10) << "derived values follow the delay";
        EXPECT_EQ(now.nFifth, c.delay / 5);
    }
}

TEST(LivePacing, WaitFollowsTheBacklog) {
    const Delay d = Delay::From(400);
    const uint64_t base = 5'000'000'000ull;  // stamps above 32 bits: only low halves are subtracted
    const struct {
        const char* what;
        uint64_t frame, newest, last;
        bool drawn;
        int32_t queuedVideo;
        uint32_t wait;
    } cases[] = {
        {"nothing drawn yet", base + 40, base + 600, base, false, 5, 0},
        {"backlog within D +- 10 %: the stamp difference", base + 40, base + 440, base, true, 5, 40},
        {"backlog at the low edge", base + 40, base + 400, base, true, 5, 40},
        {"backlog 600 ms: shrinks by 5 * (200 / 40) = 25", base + 40, base + 640, base, true, 5, 15},
        {"backlog 200 ms with video queued: grows by 262", base + 40, base + 240, base, true, 5, 302},
        {"backlog 200 ms, nothing queued: unchanged", base + 40, base + 240, base, true, 0, 40},
        {"no newest stamp yet", base + 40, 0, base, true, 5, 40},
        {"backlog 480 ms: over = 80 is not above F", base + 40, base + 520, base, true, 5, 40},
        {"backlog 1000 ms: shrinks by 5 * (600 / 40) = 75, no wait left", base + 40, base + 1040, base, true, 5, 0},
        {"stamps going backwards: no wait", base, base + 400, base + 40, true, 5, 0},
        {"a gap of 5 s in the stamps: capped at 600", base + 5000, base + 5400, base, true, 5, 600},
        {"a short backlog on a long frame gap: capped at 600", base + 400, base + 500, base, true, 5, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CMediaPacing::LiveWait(d, c.frame, c.newest, c.last, c.drawn, c.queuedVideo), c.wait);
    }
}

TEST(LivePacing, WaitNeverExceeds600Ms) {
    for (int32_t delay : {30, 400, 2000, 10000}) {
        const Delay d = Delay::From(delay);
        for (uint64_t gap : {1ull, 40ull, 599ull, 601ull, 100000ull}) {
            for (int64_t backlog : {-100ll, 0ll, 10ll, 200ll, 5000ll}) {
                const uint64_t frame = 1'000'000 + gap;
                const uint64_t newest = uint64_t(int64_t(frame) + backlog);
                EXPECT_LE(CMediaPacing::LiveWait(d, frame, newest, 1'000'000, true, 3), 600u)
                    << "delay " << delay << " gap " << gap << " backlog " << backlog;
            }
        }
    }
}

TEST(PlaybackPacing, ClockRules) {
    const float kSpeeds[] = {1.0f, 2.0f, 0.5f};
    for (float speed : kSpeeds) {
        SCOPED_TRACE(speed);
        CMediaPacing::PlaybackClock clock;
        // The first frame starts the clock and waits 40 ms.
        CMediaPacing::PlaybackStep s = CMediaPacing::PacePlayback(clock, 10'000, 500, speed);
        EXPECT_TRUE(s.bDecodeNow);
        EXPECT_EQ(s.nSleepMs, 40u);
        EXPECT_EQ(clock.nStartStamp, 10'000u);
        EXPECT_EQ(clock.nStartTick, 500u);

        // Due: 400 ms of stream after 400 / speed ms.
        const uint32_t dueTick = 500 + uint32_t(400 / speed);
        s = CMediaPacing::PacePlayback(clock, 10'400, dueTick, speed);
        EXPECT_TRUE(s.bDecodeNow);
        EXPECT_EQ(s.nSleepMs, 0u);
        EXPECT_FALSE(s.bDropToKey);

        // 20 ms of stream early: sleep 20 / speed, then decode.
        s = CMediaPacing::PacePlayback(clock, 10'420, dueTick, speed);
        EXPECT_TRUE(s.bDecodeNow);
        EXPECT_EQ(s.nSleepMs, uint32_t(20 / speed));

        // Early by more than 50 ms of wall time: wait 50 and try again.
        s = CMediaPacing::PacePlayback(clock, 10'400 + uint32_t(100 * speed), dueTick, speed);
        EXPECT_FALSE(s.bDecodeNow);
        EXPECT_EQ(s.nSleepMs, 50u);

        // More than a second late: decode, and drop to the next key frame.
        s = CMediaPacing::PacePlayback(clock, 10'400, dueTick + uint32_t(1001 / speed) + 2, speed);
        EXPECT_TRUE(s.bDecodeNow);
        EXPECT_TRUE(s.bDropToKey);

        // 2001 ms or more ahead (of wall time at fast speeds, of stream at
        // slow ones): the clock starts again.
        s = CMediaPacing::PacePlayback(clock, 10'400 + uint32_t(2001 * std::max(speed, 1.0f)) + 1, dueTick, speed);
        EXPECT_TRUE(s.bDecodeNow);
        EXPECT_EQ(s.nSleepMs, 33u);
        EXPECT_TRUE(clock.IsClear());
    }
}

TEST(PlaybackPacing, SixteenTimesPlaysSixteenSecondsPerSecond) {
    CMediaPacing::PlaybackClock clock;
    CMediaPacing::PacePlayback(clock, 1'000, 0, 16.0f);
    EXPECT_TRUE(CMediaPacing::PacePlayback(clock, 1'000 + 16'000, 1000, 16.0f).bDecodeNow);
    const CMediaPacing::PlaybackStep early = CMediaPacing::PacePlayback(clock, 1'000 + 16'000 + 800, 1000, 16.0f);
    EXPECT_TRUE(early.bDecodeNow) << "800 ms of stream are 50 ms of wall time";
    EXPECT_EQ(early.nSleepMs, 50u);
}

// Slow motion of a stream whose frames lie far apart (a recorder's low frame
// rate): a gap that slow speed stretches past two seconds of wall time is no
// jump in the stamps, and the frame waits its turn instead of being played
// at once (which played such streams faster than normal speed).
TEST(PlaybackPacing, SlowMotionOfASparseStreamWaitsForEachFrame) {
    const struct {
        float speed;
        uint32_t gap;  // ms of stream to the next frame
        bool jump;
    } cases[] = {
        {1.0f / 16, 200, false}, {1.0f / 16, 2000, false}, {0.5f, 1500, false},
        {1.0f / 16, 2001, true},  {0.5f, 2500, true},      {4.0f, 8000, false}, {4.0f, 8004, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + " x, gap " + std::to_string(c.gap));
        CMediaPacing::PlaybackClock clock;
        CMediaPacing::PacePlayback(clock, 50'000, 1'000, c.speed);
        const CMediaPacing::PlaybackStep s = CMediaPacing::PacePlayback(clock, 50'000 + c.gap, 1'000, c.speed);
        EXPECT_EQ(clock.IsClear(), c.jump);
        EXPECT_EQ(s.bDecodeNow, c.jump);
        EXPECT_EQ(s.nSleepMs, c.jump ? 33u : 50u);
    }
}

TEST(PlaybackPacing, SpeedFactors) {
    const struct {
        int32_t playSpeed;
        bool valid;
        float speed;
    } cases[] = {
        {-5, false, 0}, {-4, true, 0.0625f}, {-3, true, 0.125f}, {-2, true, 0.25f}, {-1, true, 0.5f},
        {0, false, 0},  {1, true, 1.0f},     {2, true, 2.0f},    {3, true, 4.0f},   {4, true, 8.0f},
        {5, true, 16.0f}, {6, false, 0},
    };
    for (const auto& c : cases) {
        float speed = -1.0f;
        EXPECT_EQ(CMediaPacing::SpeedOf(c.playSpeed, &speed), c.valid) << c.playSpeed;
        EXPECT_EQ(speed, c.valid ? c.speed : -1.0f) << c.playSpeed;
    }
}

}  // namespace
