// The multi-channel decoder against the wall clock: the frames of a second
// are spread evenly over it (one per 40 ms at speed 1, per 20 ms at speed 2
// for 25 frames a second), channels play in step, and seconds follow each
// other at the steady period. Not run under ThreadSanitizer, which stretches
// the time it measures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "DecoderGroupKit.h"

using namespace group_test;
using testsupport::WaitUntil;

namespace {

struct Drawn {
    int32_t slot;
    int32_t frameNo;
    int64_t frameTime;
    uint32_t tick;
};

int32_t Median(std::vector<int32_t> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class MulTimingTest : public GroupTest,
                      public ::testing::WithParamInterface<int32_t> {};

// Parameter: PLAYSPEED 1 (speed 1) or 2 (speed 2).
TEST_P(MulTimingTest, FramesOfASecondAreSpreadEvenlyAndChannelsPlayInStep) {
    const int32_t playSpeed = GetParam();
    const int32_t speed = playSpeed == 1 ? 1 : 2;
    decoder_test::Manager manager;
    Log<Drawn> drawn;
    CMediaDecodMul d;
    ASSERT_EQ(d.Init(0, nullptr, nullptr, &manager), 0u);
    d.SetCallback(&manager);
    d.SetFrameTrace([&drawn](int32_t slot, const MediaFrameRecord& f, uint32_t tick) {
        drawn.add({slot, f.nFrameNo, f.nFrameTime, tick});
    });
    const HWND w0 = MakeWindow({0, 0, 704, 576});
    const HWND w1 = MakeWindow({720, 0, 1072, 288});
    std::string text = "{\"CHANNEL\":5}";
    videosdk_cmd_info open{0xF007, 1, text.data(), int32_t(text.size()), 7, 1, 0, 3};
    const HWND windows[] = {w0, w1};
    ASSERT_EQ(d.StartDecode(windows, 2, &open), 0u);

    // Everything is buffered (paused) before the first cycle is planned.
    std::string control = R"({"CTRLFLAG":1})";
    videosdk_cmd_info pause{0xF00A, 1, control.data(), int32_t(control.size()), 7, 1, 0, 3};
    ASSERT_EQ(d.Control(&pause), 0u);
    std::string speedText = "{\"CTRLFLAG\":3,\"PLAYSPEED\":" + std::to_string(playSpeed) + "}";
    videosdk_cmd_info setSpeed{0xF00A, 1, speedText.data(), int32_t(speedText.size()), 7, 1, 0, 3};
    ASSERT_EQ(d.Control(&setSpeed), 0u);
    for (int n = 0; n < 100; ++n) {
        Frame bars = ChannelFrame(Source::kBars, 0, n);
        Frame blue = ChannelFrame(Source::kBlue, 2, n);
        Feed(d, bars);
        Feed(d, blue);
    }
    FeedEnd(d);
    control = R"({"CTRLFLAG":0})";
    videosdk_cmd_info resume{0xF00A, 1, control.data(), int32_t(control.size()), 7, 1, 0, 3};
    ASSERT_EQ(d.Control(&resume), 0u);
    ASSERT_TRUE(WaitUntil([&] { return drawn.size() >= 200; }, std::chrono::seconds(20)));
    d.StopDecode();

    // Frame i of a slot is due at S + i x 40 / speed: 25 frames spread over
    // each second, and seconds held to the steady period, make one lattice
    // over all four seconds. S is taken from the frame closest to its time;
    // lateness is measured against it. Medians, so that a frame delayed by
    // the other work of a shared machine does not decide the result.
    std::map<int32_t, std::vector<Drawn>> bySlot;
    for (const Drawn& x : drawn.all()) bySlot[x.slot].push_back(x);
    ASSERT_EQ(bySlot[0].size(), 100u);
    ASSERT_EQ(bySlot[1].size(), 100u);
    const int32_t frameMs = 40 / speed;
    const int32_t periodMs = 1000 / speed;
    std::vector<int32_t> intervals;
    std::vector<int32_t> apart;
    for (size_t i = 0; i < 100; ++i) {
        const Drawn& a = bySlot[0][i];
        const Drawn& b = bySlot[1][i];
        ASSERT_EQ(a.frameNo, int32_t(i));
        ASSERT_EQ(b.frameNo, int32_t(i));
        apart.push_back(std::abs(int32_t(a.tick - b.tick)));
        if (i % 25 != 0) {
            intervals.push_back(int32_t(a.tick - bySlot[0][i - 1].tick));
            intervals.push_back(int32_t(b.tick - bySlot[1][i - 1].tick));
        }
    }
    const uint32_t origin = bySlot[0][0].tick;
    std::vector<int32_t> lateness[2];
    for (int32_t slot = 0; slot < 2; ++slot) {
        std::vector<int32_t> rel;
        for (size_t i = 0; i < 100; ++i) {
            rel.push_back(int32_t(bySlot[slot][i].tick - origin) - int32_t(i) * frameMs);
        }
        const int32_t s = *std::min_element(rel.begin(), rel.end());
        for (int32_t r : rel) lateness[slot].push_back(r - s);
    }
    const auto secondOf = [](const std::vector<int32_t>& v, size_t second) {
        return std::vector<int32_t>(v.begin() + long(second * 25), v.begin() + long(second * 25 + 25));
    };
    const int32_t median = Median(intervals);
    std::printf("[ measure ] speed %d: median interval %d ms; lateness against the lattice, median %d / %d ms,"
                " last second %d / %d ms, worst %d / %d ms; channels apart median %d, worst %d ms\n",
                speed, median, Median(lateness[0]), Median(lateness[1]), Median(secondOf(lateness[0], 3)),
                Median(secondOf(lateness[1], 3)), *std::max_element(lateness[0].begin(), lateness[0].end()),
                *std::max_element(lateness[1].begin(), lateness[1].end()), Median(apart),
                *std::max_element(apart.begin(), apart.end()));
    EXPECT_GE(median, frameMs - 4);
    EXPECT_LE(median, frameMs + 4);
    for (int32_t slot = 0; slot < 2; ++slot) {
        EXPECT_LE(Median(lateness[slot]), 10) << "slot " << slot;
        // A period off by 1 % would have drifted 40 ms by the fourth second.
        EXPECT_LE(Median(secondOf(lateness[slot], 3)), 15) << "slot " << slot << ": seconds drift from " << periodMs;
    }
    EXPECT_LE(Median(apart), 5) << "the k-th pictures of both channels are drawn in the same pass";
    EXPECT_LE(*std::max_element(apart.begin(), apart.end()), periodMs / 4) << "never a channel out of step";
}

INSTANTIATE_TEST_SUITE_P(Speeds, MulTimingTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return "PlaySpeed" + std::to_string(info.param);
                         });

}  // namespace
