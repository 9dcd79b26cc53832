// The multi-channel decoder with real pictures: frame records of several
// channels of one stream (colour bars on one channel, flat colours on the
// others) go in through one handler; each channel's slot draws into its own
// window of the virtual desktop. The tests look at the pixels, the order in
// which the slots draw, the events, and the control rules. Timing against the
// wall clock is in test_media_decodmul_timing.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "DecoderGroupKit.h"
#include "audioengine.h"

using namespace group_test;
using decoder_test::Near;
using decoder_test::PlayState;
using testsupport::WaitUntil;

namespace {

struct Drawn {
    int32_t slot;
    int32_t channel;
    int32_t frameNo;
    int64_t frameTime;
    uint32_t tick;
};

class MulTest : public GroupTest {
protected:
    void TearDown() override {
        decoder_.reset();
        if (audio_ != nullptr) {
            RM_CloseAudioDecoder(audio_);
            audio_ = nullptr;
        }
        GroupTest::TearDown();
    }

    CMediaDecodMul& MakeDecoder(int32_t index = 1) {
        decoder_ = std::make_unique<CMediaDecodMul>();
        EXPECT_EQ(decoder_->Init(index, &audio_, &audioLock_, &manager_), 0u);
        decoder_->SetCallback(&manager_);
        decoder_->SetGroupId(7);
        Log<Drawn>* drawn = &drawn_;
        decoder_->SetFrameTrace([drawn](int32_t slot, const MediaFrameRecord& f, uint32_t tick) {
            drawn->add({slot, f.nChannel, f.nFrameNo, f.nFrameTime, tick});
        });
        return *decoder_;
    }

    uint32_t Start(uint32_t mask, const std::vector<HWND>& windows) {
        std::string text = "{\"CHANNEL\":" + std::to_string(mask) + "}";
        videosdk_cmd_info open{0xF007, 4321, text.data(), int32_t(text.size()), 7, 2, 0, 3};
        return decoder_->StartDecode(windows.data(), int32_t(windows.size()), &open);
    }

    uint32_t ControlText(const std::string& json, int32_t cmd = 0xF00A) {
        std::string text = json;
        videosdk_cmd_info info{cmd, 1, text.data(), int32_t(text.size()), 7, 2, 0, 3};
        return decoder_->Control(&info);
    }

    std::vector<Drawn> DrawnOf(int32_t slot) const {
        std::vector<Drawn> out;
        for (const Drawn& d : drawn_.all()) {
            if (d.slot == slot) out.push_back(d);
        }
        return out;
    }

    bool WaitDrawn(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        return WaitUntil([&] { return drawn_.size() >= count; }, bound);
    }

    decoder_test::Manager manager_;
    void* audio_ = nullptr;
    CMyMutex audioLock_;
    Log<Drawn> drawn_;
    std::unique_ptr<CMediaDecodMul> decoder_;
};

// ---- channels and windows

TEST_F(MulTest, ChannelMaskMapsChannelsToSlotsAndEachWindowShowsItsChannel) {
    CMediaDecodMul& d = MakeDecoder(1);
    const HWND w0 = MakeWindow({0, 0, 704, 576});
    const HWND w1 = MakeWindow({720, 0, 1072, 288});
    ASSERT_EQ(Start(0x5, {w0, w1}), 0u);
    EXPECT_EQ(d.GetChannelCount(), 2);
    const int32_t slots[] = {0, -1, 1, -1, -1};
    for (int32_t ch = 0; ch < 5; ++ch) {
        EXPECT_EQ(d.GetSlotOfChannel(ch), slots[ch]) << "channel " << ch;
    }
    EXPECT_TRUE(d.HasWindow(w0));
    EXPECT_TRUE(d.HasWindow(w1));

    // Three seconds of each channel; channel 1 (red) is not in the mask.
    for (int n = 0; n < 75; ++n) {
        Frame bars = ChannelFrame(Source::kBars, 0, n);
        Frame red = ChannelFrame(Source::kRed, 1, n);
        Frame blue = ChannelFrame(Source::kBlue, 2, n);
        Feed(d, bars);
        Feed(d, red);
        Feed(d, blue);
    }
    FeedEnd(d);  // the last seconds are complete: nothing more comes
    ASSERT_TRUE(WaitDrawn(150));
    ASSERT_TRUE(WaitUntil([&] { return d.GetQueuedFrames(0) == 0 && d.GetQueuedFrames(1) == 0; }));
    for (int32_t slot = 0; slot < 2; ++slot) {
        const std::vector<Drawn> drawn = DrawnOf(slot);
        ASSERT_EQ(drawn.size(), 75u) << "slot " << slot;
        for (int n = 0; n < 75; ++n) {
            EXPECT_EQ(drawn[size_t(n)].frameNo, n) << "slot " << slot;
            EXPECT_EQ(drawn[size_t(n)].channel, slot == 0 ? 0 : 2);
        }
    }
    ExpectBars(w0);
    const Pixel blue = PixelOf(w1, 176, 144);
    EXPECT_TRUE(Near(blue, FlatStream::Blue().colour, 12)) << std::hex << blue;
    EXPECT_TRUE(Near(PixelOf(w1, 5, 5), FlatStream::Blue().colour, 12));

    // One play-state event a cycle, with the opening record's fields.
    ASSERT_TRUE(WaitUntil([&] { return manager_.events.size() >= 3; }));
    EXPECT_EQ(manager_.Texts(DECODER_EVENT_PLAYSTATE),
              (std::vector<std::string>{PlayState(2, kT0), PlayState(2, kT0 + 1), PlayState(2, kT0 + 2)}));
    for (const decoder_test::Event& e : manager_.events.all()) {
        EXPECT_EQ(e.info.nTransNo, 4321);
        EXPECT_EQ(e.info.nGroupId, 7);
        EXPECT_EQ(e.info.nServerId, 2);
        EXPECT_EQ(e.info.nSource, 3);
        EXPECT_EQ(e.info.nReplyKind, 3);
    }

    // Each window: the start notification, then its own picture's messages.
    const auto video = [](const std::vector<Message>& all) {
        std::vector<Message> out;
        for (const Message& m : all) {
            if (m.message == WM_VIDEO_NOTIFY || m.message == WM_VIDEO_FIRST_PICTURE || m.message == WM_VIDEO_SIZE)
                out.push_back(m);
        }
        return out;
    };
    EXPECT_EQ(video(MessagesOf(w0)), (std::vector<Message>{{WM_VIDEO_NOTIFY, 20, 0},
                                                           {WM_VIDEO_FIRST_PICTURE, 0, 0},
                                                           {WM_VIDEO_SIZE, 0x024002C0, 0}}));
    EXPECT_EQ(video(MessagesOf(w1)), (std::vector<Message>{{WM_VIDEO_NOTIFY, 20, 0},
                                                           {WM_VIDEO_FIRST_PICTURE, 0, 0},
                                                           {WM_VIDEO_SIZE, 0x01200160, 0}}));
    const auto n = manager_.notifies.all();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].index, 1);
    EXPECT_EQ(n[0].message, 20);

    // Played out after the end: the thread idles; stopping tells both windows.
    EXPECT_TRUE(d.IsStreamEnded());
    EXPECT_EQ(d.StopDecode(), 0u);
    EXPECT_FALSE(d.IsStarted());
    EXPECT_FALSE(d.HasWindow(w0));
    EXPECT_EQ(MessagesOf(w0).back(), (Message{WM_VIDEO_STOP, 0, 0}));
    EXPECT_EQ(MessagesOf(w1).back(), (Message{WM_VIDEO_STOP, 0, 0}));
}

// Channel 2 starts a second after channel 0: during channel 0's first second
// it stays still; from then on both play each second together, frame for
// frame in the same pass.
TEST_F(MulTest, AChannelASecondBehindStaysStillForACycleThenPlaysInStep) {
    CMediaDecodMul& d = MakeDecoder();
    const HWND w0 = MakeWindow({0, 0, 704, 576});
    const HWND w1 = MakeWindow({720, 0, 1072, 288});
    ASSERT_EQ(Start(0x5, {w0, w1}), 0u);
    for (int n = 0; n < 75; ++n) {
        Frame bars = ChannelFrame(Source::kBars, 0, n);
        Feed(d, bars);
        if (n >= 25) {
            Frame blue = ChannelFrame(Source::kBlue, 2, n);
            Feed(d, blue);
        }
    }
    FeedEnd(d);
    ASSERT_TRUE(WaitDrawn(125));
    const std::vector<Drawn> order = drawn_.all();
    ASSERT_EQ(order.size(), 125u);
    for (size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(order[i].slot, 0) << i;
        EXPECT_EQ(order[i].frameTime, kT0) << i;
    }
    for (size_t k = 0; k < 50; ++k) {
        const Drawn& a = order[25 + 2 * k];
        const Drawn& b = order[25 + 2 * k + 1];
        EXPECT_EQ(a.slot, 0) << k;
        EXPECT_EQ(b.slot, 1) << k;
        EXPECT_EQ(a.frameNo, b.frameNo) << k;
        EXPECT_EQ(a.frameTime, kT0 + 1 + int64_t(k / 25)) << k;
    }
    EXPECT_EQ(manager_.Texts(DECODER_EVENT_PLAYSTATE),
              (std::vector<std::string>{PlayState(2, kT0), PlayState(2, kT0 + 1), PlayState(2, kT0 + 2)}));
    EXPECT_TRUE(Near(PixelOf(w1, 176, 144), FlatStream::Blue().colour, 12));
}

// ---- control

TEST_F(MulTest, ControlFlagsSpeedsPauseAndReset) {
    CMediaDecodMul& d = MakeDecoder();
    const HWND w0 = MakeWindow({0, 0, 704, 576});
    ASSERT_EQ(Start(0x1, {w0}), 0u);
    const struct {
        const char* json;
        uint32_t result;
        float speed;
        bool paused;
    } cases[] = {
        {R"({"CTRLFLAG":3,"PLAYSPEED":3})", 0, 4.0f, false},
        {R"({"CTRLFLAG":1})", 0, 4.0f, true},
        {R"({"CTRLFLAG":0})", 0, 4.0f, false},  // resuming keeps the speed
        {R"({"CTRLFLAG":3,"PLAYSPEED":0})", 0x80060000u, 4.0f, false},
        {R"({"CTRLFLAG":3,"PLAYSPEED":6})", 0x80060000u, 4.0f, false},
        {R"({"CTRLFLAG":3})", 0x80060000u, 4.0f, false},
        {R"({"CTRLFLAG":3,"PLAYSPEED":-4})", 0, 0.0625f, false},
        {R"({"CTRLFLAG":1})", 0, 0.0625f, true},
        {"not json", 0x80060000u, 0.0625f, true},            // changes nothing
        {R"({"CTRLFLAG":"0"})", 0x80060000u, 0.0625f, true},  // a string is no flag
        {R"({"PLAYSPEED":2})", 0, 0.0625f, false},            // no flag reads as 0: resume
        {R"({"CTRLFLAG":42})", 0, 0.0625f, false},
        {R"({"CTRLFLAG":11,"DELAYMS":300})", 0, 0.0625f, false},  // no live delay here
        {R"({"CTRLFLAG":3,"PLAYSPEED":1})", 0, 1.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ControlText(c.json), c.result);
        EXPECT_EQ(d.GetSpeed(), c.speed);
        EXPECT_EQ(d.IsPaused(), c.paused);
    }
    EXPECT_EQ(CMediaPacing::GetLiveDelay().nDelay, CMediaPacing::kDefaultDelay);
    EXPECT_EQ(ControlText(R"({"STATE":1,"SAVETO":"x.avi"})", CMediaDecodMul::kCmdRecord), 0x80F0000Eu);
    EXPECT_EQ(d.SetSound(true), 0x80F0000Eu);
    EXPECT_EQ(d.Control(nullptr), 0x80060000u);

    // Paused: frames wait. A reset drops them; after it new frames play.
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":1})"), 0u);
    for (int n = 0; n < 75; ++n) {
        Frame f = ChannelFrame(Source::kBars, 0, n);
        Feed(d, f);
    }
    EXPECT_EQ(d.GetQueuedFrames(0), 75);
    EXPECT_TRUE(testsupport::StaysFalse([&] { return drawn_.size() > 0; }, std::chrono::milliseconds(300)));
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":5})"), 0u);
    ASSERT_TRUE(WaitUntil([&] { return !d.IsResetPending(); }));
    EXPECT_EQ(d.GetQueuedFrames(0), 0);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":0})"), 0u);
    EXPECT_TRUE(testsupport::StaysFalse([&] { return drawn_.size() > 0; }, std::chrono::milliseconds(300)));
    for (int n = 0; n < 75; ++n) {
        Frame f = ChannelFrame(Source::kBars, 0, n, kT0 + 100);
        Feed(d, f);
    }
    // Without an end, only the first second is complete (a frame two seconds on is in).
    ASSERT_TRUE(WaitDrawn(25));
    EXPECT_TRUE(testsupport::StaysFalse([&] { return drawn_.size() > 25; }, std::chrono::milliseconds(300)));
    for (const Drawn& x : drawn_.all()) {
        EXPECT_EQ(x.frameTime, kT0 + 100);
    }
    EXPECT_EQ(d.GetQueuedFrames(0), 50);
}

// At 8 and 16 times every frame is decoded (the P frames need their
// references) but only key frames are drawn.
TEST_F(MulTest, AtSpeedEightOnlyKeyFramesAreDrawn) {
    CMediaDecodMul& d = MakeDecoder();
    const HWND w0 = MakeWindow({0, 0, 704, 576});
    const HWND w1 = MakeWindow({720, 0, 1072, 288});
    ASSERT_EQ(Start(0x5, {w0, w1}), 0u);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":3,"PLAYSPEED":4})"), 0u);
    ASSERT_EQ(d.GetSpeed(), 8.0f);
    for (int n = 0; n < 75; ++n) {
        Frame bars = ChannelFrame(Source::kBars, 0, n);
        Frame blue = ChannelFrame(Source::kBlue, 2, n);
        Feed(d, bars);
        Feed(d, blue);
    }
    FeedEnd(d);
    ASSERT_TRUE(WaitUntil([&] { return d.GetQueuedFrames(0) == 0 && d.GetQueuedFrames(1) == 0; }));
    ASSERT_TRUE(WaitDrawn(6));
    EXPECT_TRUE(testsupport::StaysFalse([&] { return drawn_.size() > 6; }, std::chrono::milliseconds(200)));
    for (int32_t slot = 0; slot < 2; ++slot) {
        std::vector<int32_t> numbers;
        for (const Drawn& x : DrawnOf(slot)) numbers.push_back(x.frameNo);
        EXPECT_EQ(numbers, (std::vector<int32_t>{0, 25, 50})) << "slot " << slot;
    }
    ExpectBars(w0);
    EXPECT_TRUE(Near(PixelOf(w1, 176, 144), FlatStream::Blue().colour, 12));
}

// The start of the next cycle keeps the steady period of 1000 / speed.
TEST(MulCycle, NextCycleStartKeepsTheSteadyPeriod) {
    const uint32_t now = 1'000'000;
    const struct {
        int32_t elapsed;
        float speed;
        int32_t start;  // relative to now
    } cases[] = {
        {1200, 1.0f, -200},  // late by 200: the next one starts 200 ms ago
        {2000, 1.0f, 0},     // far too late: at once
        {1900, 1.0f, 0},  {1899, 1.0f, -899}, {100, 1.0f, 0}, {101, 1.0f, 899},
        {900, 1.0f, 100},    // early: waits for the period
        {600, 2.0f, -100},   {400, 2.0f, 100}, {700, 0.5f, 1300}, {-5, 1.0f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(int32_t(CMediaDecodMul::NextCycleStart(now - uint32_t(c.elapsed), now, c.speed) - now), c.start)
            << c.elapsed << " ms at speed " << c.speed;
    }
    // Across the wrap of the tick count.
    EXPECT_EQ(CMediaDecodMul::NextCycleStart(0xFFFFFF00u, 0xFFFFFF00u + 1200, 1.0f), 0xFFFFFF00u + 1000);
}

// ---- restart, notifications, input

TEST_F(MulTest, ARestartMapsOnlyTheNewMaskAndARunningDecoderIsLeftAlone) {
    CMediaDecodMul& d = MakeDecoder();
    const HWND w0 = MakeWindow({0, 0, 704, 576});
    const HWND w1 = MakeWindow({720, 0, 1072, 288});
    ASSERT_EQ(Start(0x5, {w0, w1}), 0u);
    EXPECT_EQ(Start(0x2, {w1}), 0x80070003u);
    EXPECT_EQ(d.GetChannelCount(), 2);
    EXPECT_EQ(d.GetSlotOfChannel(2), 1);
    d.StopDecode();

    // Channel 1 alone: channels 0 and 2 of the earlier mask are no longer mapped.
    ASSERT_EQ(Start(0x2, {w0}), 0u);
    EXPECT_EQ(d.GetChannelCount(), 1);
    EXPECT_EQ(d.GetSlotOfChannel(1), 0);
    EXPECT_EQ(d.GetSlotOfChannel(0), -1);
    EXPECT_EQ(d.GetSlotOfChannel(2), -1);
    for (int n = 0; n < 50; ++n) {
        Frame bars = ChannelFrame(Source::kBars, 0, n);
        Frame blue = ChannelFrame(Source::kBlue, 1, n);
        Frame red = ChannelFrame(Source::kRed, 2, n);
        Feed(d, bars);
        Feed(d, blue);
        Feed(d, red);
    }
    FeedEnd(d);
    ASSERT_TRUE(WaitDrawn(50));
    for (const Drawn& x : drawn_.all()) {
        EXPECT_EQ(x.channel, 1);
        EXPECT_EQ(x.slot, 0);
    }
    EXPECT_TRUE(Near(PixelOf(w0, 352, 288), FlatStream::Blue().colour, 12));
    EXPECT_FALSE(d.HasWindow(w1));
}

TEST_F(MulTest, NotificationsReachEveryWindowAndTheManager) {
    CMediaDecodMul& d = MakeDecoder(0);
    const HWND w0 = MakeWindow({0, 0, 704, 576});
    const HWND w1 = MakeWindow({720, 0, 1072, 288});
    ASSERT_EQ(Start(0x5, {w0, w1}), 0u);
    int32_t time = 1'700'000'123;
    d.Notify(23, &time);
    // A sent message overtakes posted ones still queued: let the post arrive first.
    ASSERT_TRUE(pump_->run([] {}));
    int32_t ended = 2;
    d.Notify(23, &ended);
    EXPECT_TRUE(d.IsStreamEnded());
    int32_t more = 1;
    d.Notify(23, &more);
    EXPECT_FALSE(d.IsStreamEnded());
    char text[] = "{\"CMDTYPE\":\"BROKEN\"}";
    d.Notify(21, text);
    for (HWND w : {w0, w1}) {
        EXPECT_EQ(MessagesOf(w), (std::vector<Message>{{WM_VIDEO_NOTIFY, 20, 0},
                                                        {WM_VIDEO_PLAY_TIME, 1, 1'700'000'123},
                                                        {WM_VIDEO_NOTIFY, 21, reinterpret_cast<intptr_t>(text)}}));
    }
    const auto n = manager_.notifies.all();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[1].index, 0);
    EXPECT_EQ(n[1].message, 21);
    EXPECT_EQ(n[1].pointer, text);

    // Input that has no slot, no time or a bad type goes nowhere.
    Frame wrongChannel = ChannelFrame(Source::kBars, 40, 0);
    Frame negative = ChannelFrame(Source::kBars, -1, 0);
    Frame noTime = ChannelFrame(Source::kBars, 0, 0);
    noTime.rec.nFrameTime = 0;
    Frame badType = ChannelFrame(Source::kBars, 0, 0);
    badType.rec.nFrameType = 5;
    for (Frame* f : {&wrongChannel, &negative, &noTime, &badType}) {
        Feed(d, *f);
    }
    EXPECT_EQ(d.GetQueuedFrames(0), 0);
    Frame good = ChannelFrame(Source::kBars, 2, 0);
    Feed(d, good);
    EXPECT_EQ(d.GetQueuedFrames(1), 1);
}

// Only the slot chosen for sound feeds the group's audio decoder, and only at speed 1.
TEST_F(MulTest, TheSoundSlotAloneFeedsTheAudioDecoderAtSpeedOne) {
    audio_ = RM_OpenAudioDecoder(0, 1);
    ASSERT_NE(audio_, nullptr);
    ASSERT_EQ(RMAD_PCPause(audio_, 1), 0u);  // holds what it gets
    CMediaDecodMul& d = MakeDecoder();
    const HWND w0 = MakeWindow({0, 0, 704, 576});
    const HWND w1 = MakeWindow({720, 0, 1072, 288});
    const HWND elsewhere = MakeWindow({0, 600, 100, 700});

    const auto feed = [&] {
        for (int n = 0; n < 50; ++n) {
            Frame bars = ChannelFrame(Source::kBars, 0, n);
            Frame blue = ChannelFrame(Source::kBlue, 2, n);
            Feed(d, bars);
            Feed(d, blue);
            if (n < 10) {
                Frame a0 = AudioFrame(0, 1'000'000 + uint64_t(n) * 40, kT0);
                Frame a2 = AudioFrame(2, 1'000'000 + uint64_t(n) * 40, kT0);
                Feed(d, a0);
                Feed(d, a2);
            }
        }
        FeedEnd(d);
    };
    ASSERT_EQ(Start(0x5, {w0, w1}), 0u);
    EXPECT_EQ(d.SelectSoundChannel(true, elsewhere), 0u);
    EXPECT_EQ(d.GetSoundSlot(), -1);
    EXPECT_EQ(d.SelectSoundChannel(true, w1), 0u);
    EXPECT_EQ(d.GetSoundSlot(), 1);
    EXPECT_TRUE(d.IsSoundOn());
    feed();
    ASSERT_TRUE(WaitDrawn(100));
    ASSERT_TRUE(WaitUntil([&] { return RM_AudioDecGetFrames(audio_) >= 10; }));
    EXPECT_TRUE(testsupport::StaysFalse([&] { return RM_AudioDecGetFrames(audio_) > 10; },
                                        std::chrono::milliseconds(200)))
        << "channel 0's audio is not heard";
    d.StopDecode();
    EXPECT_FALSE(d.IsSoundOn());

    // At speed 2 no audio is played.
    RM_AudioDecClear(audio_);
    drawn_.clear();
    ASSERT_EQ(Start(0x5, {w0, w1}), 0u);
    d.SelectSoundChannel(true, w1);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":3,"PLAYSPEED":2})"), 0u);
    feed();
    ASSERT_TRUE(WaitDrawn(100));
    EXPECT_EQ(RM_AudioDecGetFrames(audio_), 0);
}

}  // namespace
