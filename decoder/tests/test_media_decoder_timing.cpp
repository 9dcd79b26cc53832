// Timing of the single-stream decoder in real time: how long after its
// arrival a live frame is shown, and how fast playback runs at each speed.
// Kept apart from the other decoder tests: it measures wall time, which a
// ThreadSanitizer build stretches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "MediaDecoderKit.h"
#include "platform/Clock.h"

using namespace decoder_test;

namespace {

// Frames arriving at 25 per second are held back by the live delay: once the
// backlog has settled, a frame is shown no earlier than D - 10 % after its
// arrival. The pacing keeps the newest frame between D - D/10 and D + F
// ahead of the one taken (it only corrects outside that band), and the frame
// taken is shown a frame period later, so the measured delay lies between
// D - 10 % and D + F + 3 frame periods.
TEST_F(DecoderTest, LiveStreamIsShownTheDelayAfterItArrives) {
    for (const int32_t delay : {400, 1000}) {
        SCOPED_TRACE(delay);
        drawn_.clear();
        ASSERT_EQ(CMediaPacing::SetLiveDelay(delay), 0u);
        const CMediaPacing::LiveDelay d = CMediaPacing::GetLiveDelay();
        CMediaDecoder& dec = MakeDecoder();
        ASSERT_EQ(Start(CMediaDecoder::kKindLive), 0u);
        constexpr int kFrames = 200;  // 8 s
        std::vector<uint32_t> arrival(kFrames);
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kFrames; ++n) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * n));  // the device's pace
            Frame f = VideoFrame(n);
            arrival[size_t(n)] = platform::GetTickCount();
            Feed(dec, f);
        }
        // Frames 100 to 179: shown while the stream still arrives, after the
        // first seconds in which the backlog builds up.
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            const std::vector<int32_t> n = DrawnNumbers();
            return !n.empty() && n.back() >= 180;
        }));
        std::vector<int64_t> late;
        for (const Drawn& x : drawn_.all()) {
            if (x.frameNo >= 100 && x.frameNo < 180) {
                late.push_back(int64_t(x.tick - arrival[size_t(x.frameNo)]));
            }
        }
        ASSERT_EQ(late.size(), 80u) << "every frame is drawn once";
        std::sort(late.begin(), late.end());
        const int64_t median = late[late.size() / 2];
        std::printf("[ measure ] live delay %d ms: frames shown %lld .. %lld ms after arrival, median %lld ms\n",
                    delay, (long long)late.front(), (long long)late.back(), (long long)median);
        EXPECT_GE(late.front(), d.nLow) << "no frame is shown before the delay";
        EXPECT_GE(median, d.nLow);
        EXPECT_LE(median, d.nDelay + d.nFifth + 3 * 40);
        EXPECT_LE(late[late.size() * 9 / 10], d.nDelay + d.nFifth + 6 * 40) << "a busy machine shows a few late";
        dec.StopDecode();
    }
}

// At 1, 2 and 4 times a second of stream takes 1000, 500 and 250 ms.
// At 1, 2 and 4 times, 15 frame periods (600 ms of stream) between frames
// 20 and 50 take 600, 300 and 150 ms. The decoding thread is held in the
// draw of frame 0 until all frames are queued: a queue that runs dry restarts
// the playback clock, which would measure the feeding instead. The frames
// before 10 may come at once: the clock counts the first frame's start pause
// and the hold as time already played, and the decoder catches up with
// them before frame 20.
TEST_F(DecoderTest, PlaybackSpeedSetsThePace) {
    const struct {
        int playSpeed;
        double speed;
    } cases[] = {{1, 1.0}, {2, 2.0}, {3, 4.0}};
    CMediaDecoder& dec = MakeDecoder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        drawn_.clear();
        platform_test::Gate fed;
        HoldFirstFrame(fed);
        ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
        ASSERT_EQ(ControlText(R"({"CTRLFLAG":3,"PLAYSPEED":)" + std::to_string(c.playSpeed) + "}"), 0u);
        FeedRange(dec, 0, 1);
        ASSERT_TRUE(WaitDrawn(1));
        FeedRange(dec, 1, 51);
        fed.open();
        ASSERT_TRUE(WaitDrawn(51));
        const std::vector<Drawn> d = drawn_.all();
        ASSERT_EQ(DrawnNumbers(), [] {
            std::vector<int32_t> all(51);
            for (int i = 0; i < 51; ++i) all[size_t(i)] = i;
            return all;
        }());
        // Spans of 15 frame periods (600 ms of stream) from frames 20 to 35;
        // their median is not moved by one frame drawn late.
        std::vector<double> spans;
        for (size_t j = 20; j + 15 <= 50; ++j) spans.push_back(double(d[j + 15].tick - d[j].tick));
        std::sort(spans.begin(), spans.end());
        const double took = spans[spans.size() / 2];
        const double want = 600.0 / c.speed;
        std::printf("[ measure ] playback at %gx: 15 frame periods in %.0f ms (median; %.0f expected)\n", c.speed,
                    took, want);
        EXPECT_GE(took, want * 0.9);
        EXPECT_LE(took, want * 1.25 + 20);
        dec.StopDecode();
    }
}

// A playback held up for more than a second (the decoding thread blocked in
// a draw here) shows the late frame and then skips what is predicted from
// it, up to the next key frame, instead of playing the backlog out late.
// Frames 0, 25 and 50 are key frames.
TEST_F(DecoderTest, PlaybackMoreThanASecondLateSkipsToTheNextKeyFrame) {
    CMediaDecoder& dec = MakeDecoder();
    platform_test::Gate fed;
    HoldFirstFrame(fed, [](const MediaFrameRecord& f) {
        if (f.nFrameNo == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
    });
    ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
    FeedRange(dec, 0, 1);
    ASSERT_TRUE(WaitDrawn(1));
    FeedRange(dec, 1, 60);
    fed.open();
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        const std::vector<int32_t> n = DrawnNumbers();
        return !n.empty() && n.back() == 59;
    }));
    std::vector<int32_t> want{0, 1, 2, 3, 4};
    for (int n = 25; n < 60; ++n) want.push_back(n);
    EXPECT_EQ(DrawnNumbers(), want);
    dec.StopDecode();
}

// Resuming after a fast speed goes on at normal speed at once: the clock of
// the fast speed would otherwise hold the next frame back by up to two
// seconds (three times the wall time played at 4x).
TEST_F(DecoderTest, ResumeAfterAFastSpeedGoesOnAtOnce) {
    CMediaDecoder& dec = MakeDecoder();
    platform_test::Gate fed;
    HoldFirstFrame(fed);
    ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":3,"PLAYSPEED":3})"), 0u);
    FeedRange(dec, 0, 1);
    ASSERT_TRUE(WaitDrawn(1));
    FeedRange(dec, 1, 150);
    fed.open();
    // 40 frames at 4x: 1.6 s of stream in 400 ms.
    ASSERT_TRUE(WaitDrawn(40));
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":0})"), 0u);
    const uint32_t resumed = platform::GetTickCount();
    const size_t before = drawn_.size();
    ASSERT_TRUE(WaitDrawn(before + 5));
    const uint32_t next = drawn_.all()[before].tick;
    std::printf("[ measure ] first frame %u ms after the resume\n", unsigned(next - resumed));
    EXPECT_LT(int32_t(next - resumed), 300);
    dec.StopDecode();
}

}  // namespace
