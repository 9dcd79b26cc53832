// The single-stream decoder with real pictures: frame records cut from an
// H.264 stream of colour bars go in, the decoder draws into a window of the
// virtual desktop; the tests look at the pixels, the window messages, the
// events and the order and timing of the frames drawn.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "MediaDecoderKit.h"
#include "audioengine.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "platform/SharedMemory.h"
#include "voiceengine.h"

using namespace decoder_test;
using platform::RGB;

namespace {

using testsupport::WaitUntil;

// ---- live video

TEST_F(DecoderTest, LiveVideoReachesTheWindowWithItsMessagesAndEvents) {
    CMediaDecoder& dec = MakeDecoder(3);
    ASSERT_EQ(Start(CMediaDecoder::kKindLive), 0u);
    // StartDecode's notification 20 went to the window (sent) and the manager.
    {
        const std::vector<Message> m = WindowMessages();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.front(), (Message{WM_VIDEO_NOTIFY, 20, 0}));
        const auto n = manager_.notifies.all();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].index, 3);
        EXPECT_EQ(n[0].message, 20);
        EXPECT_EQ(n[0].pointer, nullptr);
    }
    FeedRange(dec, 0, 30);
    ASSERT_TRUE(WaitDrawn(30));
    EXPECT_EQ(DrawnNumbers().back(), 29);
    ExpectBarsShown();

    // First picture, its size, then the play times of the two seconds shown.
    std::vector<Message> m = WindowMessages();
    std::vector<Message> stream;
    for (const Message& x : m) {
        if (x.message != WM_VIDEO_FRAME_RATE && x.message != WM_VIDEO_DATA_RATE) stream.push_back(x);
    }
    const std::vector<Message> want = {
        {WM_VIDEO_PLAY_TIME, 0, intptr_t(uint32_t(kT0))},
        {WM_VIDEO_FIRST_PICTURE, 0, 0},
        {WM_VIDEO_SIZE, 0x024002C0, 0},
        {WM_VIDEO_PLAY_TIME, 0, intptr_t(uint32_t(kT0 + 1))},
    };
    EXPECT_EQ(stream, want);

    // One play-state event per new second, in order, with the opening record's fields.
    const std::vector<std::string> texts = manager_.Texts(DECODER_EVENT_PLAYSTATE);
    EXPECT_EQ(texts, (std::vector<std::string>{PlayState(2, kT0), PlayState(2, kT0 + 1)}));
    for (const Event& e : manager_.events.all()) {
        EXPECT_EQ(e.info.nCmd, DECODER_EVENT_PLAYSTATE);
        EXPECT_EQ(e.info.nTransNo, 4321);
        EXPECT_EQ(e.info.nTextLen, int32_t(e.text.size()));
        EXPECT_EQ(e.info.nGroupId, 7);
        EXPECT_EQ(e.info.nServerId, 2);
        EXPECT_EQ(e.info.nSource, 3);
        EXPECT_EQ(e.info.nReplyKind, 3);
    }

    // Stopping sends 0x466 and leaves no thread, renderer or picture behind.
    EXPECT_EQ(dec.StopDecode(), 0u);
    EXPECT_FALSE(dec.IsStarted());
    m = WindowMessages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), (Message{WM_VIDEO_STOP, 0, 0}));
    EXPECT_EQ(dec.CapturePicture(tmp_.file("after-stop.bmp").c_str(), nullptr), 0x80F00007u);
    const size_t drawn = drawn_.size();
    FeedRange(dec, 30, 35);  // a stopped decoder takes nothing
    EXPECT_TRUE(testsupport::StaysFalse([&] { return drawn_.size() > drawn; }, std::chrono::milliseconds(200)));
}

// ---- playback control

// The decoding thread is held in the draw of frame 0 while the codes are
// given: a queue that runs dry drops a speed above 1 back to 1, which is
// checked on its own once the thread is let go.
TEST_F(DecoderTest, ControlCodesAndSpeeds) {
    CMediaDecoder& dec = MakeDecoder();
    platform_test::Gate hold;
    HoldFirstFrame(hold);
    ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
    FeedRange(dec, 0, 1);
    ASSERT_TRUE(WaitDrawn(1));
    const struct {
        const char* json;
        uint32_t result;
        float speed;  // afterwards
        bool paused;
    } cases[] = {
        {R"({"CTRLFLAG":3,"PLAYSPEED":-4})", 0, 0.0625f, false},
        {R"({"CTRLFLAG":3,"PLAYSPEED":0})", 0x80060000u, 0.0625f, false},
        {R"({"CTRLFLAG":3,"PLAYSPEED":6})", 0x80060000u, 0.0625f, false},
        {R"({"CTRLFLAG":3})", 0x80060000u, 0.0625f, false},
        {R"({"CTRLFLAG":3,"PLAYSPEED":5})", 0, 16.0f, false},
        {R"({"CTRLFLAG":1})", 0, 16.0f, true},
        {R"({"CTRLFLAG":0})", 0, 1.0f, false},
        {R"({"CTRLFLAG":3,"PLAYSPEED":-1})", 0, 0.5f, false},
        {R"({"CTRLFLAG":1})", 0, 0.5f, true},
        {"not json", 0x80060000u, 0.5f, true},            // changes nothing
        {R"({"CTRLFLAG":"1"})", 0x80060000u, 0.5f, true},  // a string is no flag
        {R"({"CTRLFLAG":"0"})", 0x80060000u, 0.5f, true},
        {R"({"PLAYSPEED":2})", 0, 1.0f, false},            // no flag reads as 0: resume
        {R"({"CTRLFLAG":3,"PLAYSPEED":3})", 0, 4.0f, false},
        {R"({"CTRLFLAG":42})", 0, 4.0f, false},
        {R"({"CTRLFLAG":11,"DELAYMS":300})", 0x80060000u, 4.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ControlText(c.json), c.result);
        EXPECT_EQ(dec.GetSpeed(), c.speed);
        EXPECT_EQ(dec.IsPaused(), c.paused);
    }
    EXPECT_EQ(decoder_->Control(nullptr), 0x80060000u);
    hold.open();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return dec.GetSpeed() == 1.0f; })) << "dry queue: back to 1";
    dec.StopDecode();

    // A live decoder takes the delay but no play control.
    ASSERT_EQ(Start(CMediaDecoder::kKindLive), 0u);
    EXPECT_EQ(ControlText(R"({"CTRLFLAG":1})"), 0x80F00004u);
    EXPECT_EQ(ControlText(R"({"CTRLFLAG":3,"PLAYSPEED":2})"), 0x80F00004u);
    EXPECT_EQ(ControlText(R"({"CTRLFLAG":11,"DELAYMS":0})"), 0x80060000u);
    EXPECT_EQ(ControlText(R"({"CTRLFLAG":11})"), 0x80060000u);
    EXPECT_EQ(ControlText(R"({"CTRLFLAG":11,"DELAYMS":12})"), 0u);
    EXPECT_EQ(CMediaPacing::GetLiveDelay().nDelay, 30);
    EXPECT_EQ(ControlText(R"({"CTRLFLAG":11,"DELAYMS":800})"), 0u);
    EXPECT_EQ(CMediaPacing::GetLiveDelay().nDelay, 800);
    EXPECT_FALSE(dec.IsPaused());
    dec.StopDecode();

    // An audio-only decoder has no renderer.
    ASSERT_EQ(Start(CMediaDecoder::kKindAudioOnly), 0u);
    EXPECT_EQ(ControlText(R"({"CTRLFLAG":0})"), 0x80F00004u);
}

// At 8x only key frames are drawn; the play position still moves a second per
// key frame; when the queue runs dry the speed falls back to 1, and the host
// hears of it.
TEST_F(DecoderTest, EightTimesShowsKeyFramesOnlyAndFallsBackWhenTheQueueRunsDry) {
    CMediaDecoder& dec = MakeDecoder();
    ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
    // Queued while paused, so that the queue cannot run dry before the end.
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":1})"), 0u);
    FeedRange(dec, 0, 88);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":0})"), 0u);  // resumes at 1x
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":3,"PLAYSPEED":4})"), 0u);
    ASSERT_EQ(dec.GetSpeed(), 8.0f);
    ASSERT_TRUE(WaitUntil([&] { return dec.GetSpeed() == 1.0f; })) << "speed back to 1 once the queue is empty";
    EXPECT_EQ(DrawnNumbers(), (std::vector<int32_t>{0, 25, 50, 75}));
    for (const Drawn& d : drawn_.all()) {
        EXPECT_EQ(d.type, 0) << d.frameNo;
    }
    ASSERT_TRUE(WaitUntil([&] { return manager_.Texts(DECODER_EVENT_PLAYSTATE).size() >= 5; }));
    EXPECT_EQ(manager_.Texts(DECODER_EVENT_PLAYSTATE),
              (std::vector<std::string>{PlayState(2, kT0), PlayState(2, kT0 + 1), PlayState(2, kT0 + 2),
                                        PlayState(2, kT0 + 3),
                                        "{\"CMDTYPE\":\"PLAYSTATE\",\"PLAYSTATE\":{\"PLAYSPEED\":1,\"STATE\":2,"
                                        "\"TIME\":" + std::to_string(kT0 + 3) + "}}\n"}));
    ExpectBarsShown();
    EXPECT_EQ(dec.GetQueueState().nQueuedVideo, 0) << "skipped frames and retried ones are counted out once";

    // Back at 1x, frames 88 to 99 follow the skipped 76 to 87: they have
    // nothing to be predicted from, and wait for the key frame 100.
    drawn_.clear();
    FeedRange(dec, 88, 110);
    ASSERT_TRUE(WaitDrawn(10));
    ASSERT_TRUE(WaitUntil([&] { return dec.GetQueueState().nQueuedFrames == 0; }));
    std::vector<int32_t> want;
    for (int n = 100; n < 110; ++n) want.push_back(n);
    EXPECT_EQ(DrawnNumbers(), want);
}

TEST_F(DecoderTest, ResetEmptiesTheQueueAndReportsFromTheSecondNewTime) {
    CMediaDecoder& dec = MakeDecoder();
    ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
    // Each frame its own second.
    FrameTiming first;
    first.framesPerSecond = 1;
    FeedRange(dec, 0, 5, first);
    ASSERT_TRUE(WaitDrawn(5));
    ASSERT_TRUE(WaitUntil([&] { return manager_.Texts(DECODER_EVENT_PLAYSTATE).size() == 5; }));
    EXPECT_EQ(manager_.Texts(DECODER_EVENT_PLAYSTATE).front(), PlayState(2, kT0)) << "the first time is reported";

    // Paused with frames queued, then reset: those frames are never shown.
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":1})"), 0u);
    FrameTiming dropped = first;
    dropped.timeBase = kT0 + 1000;
    FeedRange(dec, 0, 5, dropped);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":5})"), 0u);
    ASSERT_TRUE(WaitUntil([&] { return !dec.IsResetPending(); }));
    EXPECT_EQ(dec.GetQueueState().nQueuedFrames, 0);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":0})"), 0u);

    manager_.events.clear();
    FrameTiming after = first;
    after.timeBase = kT0 + 2000;
    FeedRange(dec, 0, 5, after);
    ASSERT_TRUE(WaitDrawn(10));
    ASSERT_TRUE(WaitUntil([&] { return manager_.Texts(DECODER_EVENT_PLAYSTATE).size() == 4; }));
    EXPECT_EQ(manager_.Texts(DECODER_EVENT_PLAYSTATE),
              (std::vector<std::string>{PlayState(2, kT0 + 2001), PlayState(2, kT0 + 2002), PlayState(2, kT0 + 2003),
                                        PlayState(2, kT0 + 2004)}));
    int64_t shownBefore = 0, shownDropped = 0, shownAfter = 0;
    for (const Drawn& d : drawn_.all()) {
        shownBefore += d.frameTime < kT0 + 1000;
        shownDropped += d.frameTime >= kT0 + 1000 && d.frameTime < kT0 + 2000;
        shownAfter += d.frameTime >= kT0 + 2000;
    }
    EXPECT_EQ(shownBefore, 5);
    EXPECT_EQ(shownDropped, 0) << "frames queued before the reset are never shown";
    EXPECT_EQ(shownAfter, 5);
}

TEST_F(DecoderTest, StreamEndIsReportedOnceWhenTheQueueRunsEmpty) {
    CMediaDecoder& dec = MakeDecoder(5);
    ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":1})"), 0u);
    FeedRange(dec, 0, 30);
    int32_t ended = 2;
    dec.Notify(23, &ended);  // frames still queued
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":0})"), 0u);
    ASSERT_TRUE(WaitUntil([&] { return manager_.Texts(DECODER_EVENT_PLAYSTATE).size() == 3; }));
    EXPECT_EQ(manager_.Texts(DECODER_EVENT_PLAYSTATE),
              (std::vector<std::string>{PlayState(2, kT0), PlayState(2, kT0 + 1), PlayState(1, 0)}));
    EXPECT_EQ(drawn_.size(), 30u);
    EXPECT_TRUE(testsupport::StaysFalse([&] { return manager_.events.size() > 3; }, std::chrono::milliseconds(300)))
        << "state 1 is sent once";

    // The stream goes on; this time it has run empty before the end is
    // announced: no state 1.
    int32_t resumed = 1;
    dec.Notify(23, &resumed);
    FeedRange(dec, 30, 40);
    ASSERT_TRUE(WaitDrawn(40));
    ASSERT_TRUE(WaitUntil([&] { return dec.HasRunEmpty(); }));
    manager_.events.clear();
    dec.Notify(23, &ended);
    EXPECT_TRUE(testsupport::StaysFalse([&] { return manager_.events.size() > 0; }, std::chrono::milliseconds(300)))
        << (manager_.events.size() > 0 ? manager_.events.all().front().text : "");

    // Other values of 23 are play times for the window; other numbers go to
    // the window (sent) and the manager.
    WindowMessages();
    int64_t progress = kT0 + 77;
    dec.Notify(23, &progress);
    char text[] = "{\"CMDTYPE\":\"BREAK\"}";
    dec.Notify(21, text);
    const std::vector<Message> m = WindowMessages();
    EXPECT_NE(std::find(m.begin(), m.end(), Message{WM_VIDEO_PLAY_TIME, 1, intptr_t(uint32_t(kT0 + 77))}), m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), Message{WM_VIDEO_NOTIFY, 21, reinterpret_cast<intptr_t>(text)}), m.end());
    const auto n = manager_.notifies.all();
    ASSERT_EQ(n.size(), 2u);  // 20 at the start, then 21
    EXPECT_EQ(n[1].index, 5);
    EXPECT_EQ(n[1].message, 21);
    EXPECT_EQ(n[1].pointer, static_cast<void*>(text));
}

// ---- the two-level queue under a real stream

TEST_F(DecoderTest, TheBufferFileTakesOverAtThe160thFrameAndOrderHolds) {
    CMediaDecoder& dec = MakeDecoder();
    ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":1})"), 0u);
    platform::DebugCapture debug;
    FrameTiming quick;
    quick.stampStep = 10;  // plays four times faster than it was recorded
    FeedRange(dec, 0, 159, quick);
    EXPECT_FALSE(dec.UsesBufferFile());
    FeedRange(dec, 159, 160, quick);
    EXPECT_TRUE(dec.UsesBufferFile());
    EXPECT_TRUE(debug.contains("start use the file buffer")) << debug.text();
    FeedRange(dec, 160, 250, quick);
    EXPECT_EQ(dec.GetQueueState().nQueuedFrames, 250);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":0})"), 0u);
    // Everything is taken; the last frame is drawn unless a late decoder skipped it.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        const std::vector<int32_t> n = DrawnNumbers();
        return dec.GetQueueState().nQueuedFrames == 0 &&
               ((!n.empty() && n.back() == 249) || debug.contains("plays more than a second late"));
    }));
    const std::vector<int32_t> drawn = DrawnNumbers();
    if (!debug.contains("plays more than a second late")) {
        std::vector<int32_t> want(250);
        for (int i = 0; i < 250; ++i) want[size_t(i)] = i;
        EXPECT_EQ(drawn, want);
    } else {
        // A decoder slower than the stream (a sanitizer build) skips to key
        // frames; what it shows still comes in order, from memory and file.
        EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end()) &&
                    std::adjacent_find(drawn.begin(), drawn.end()) == drawn.end());
        EXPECT_EQ(drawn.front(), 0);
        EXPECT_TRUE(std::find_if(drawn.begin(), drawn.end(), [](int32_t n) { return n >= 160; }) != drawn.end());
    }
    ExpectBarsShown();
    EXPECT_FALSE(debug.contains("the frame overwrite"));
}

TEST_F(DecoderTest, WithoutBufferFileALongBacklogCatchesUpToTheNewestKeyFrame) {
    setenv("TMPDIR", tmp_.write("not-a-folder", "x").c_str(), 1);
    CMediaDecoder& dec = MakeDecoder();
    // The decoding thread is held in the draw of frame 0 while the other 199
    // frames arrive: a receiver far ahead of the decoder.
    platform_test::Gate fed;
    HoldFirstFrame(fed);
    ASSERT_EQ(Start(CMediaDecoder::kKindLive), 0u);
    platform::DebugCapture debug;
    FeedRange(dec, 0, 1);
    ASSERT_TRUE(WaitDrawn(1));
    FeedRange(dec, 1, 200);
    fed.open();
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<int32_t> d = DrawnNumbers();
        return !d.empty() && d.back() == 199;
    }));
    EXPECT_FALSE(dec.UsesBufferFile());
    EXPECT_TRUE(debug.contains("the frame overwrite, goto the newest I frame to play instance=")) << debug.text();
    // Frame 0, then 175 (the newest key frame) to 199.
    std::vector<int32_t> want = {0};
    for (int i = 175; i < 200; ++i) want.push_back(i);
    EXPECT_EQ(DrawnNumbers(), want);
    ExpectBarsShown();
}

// ---- pictures

// "W H" of an image file as ImageMagick reads it.
std::string IdentifySize(const std::string& path) { return Shell("identify -format '%w %h' '" + path + "'"); }

// The bar colours as ImageMagick reads them from the picture rows of a BMP.
void ExpectBarsInFile(const std::string& path) {
    std::string format;
    for (const Bar& b : Bars()) {
        format += "%[fx:round(255*p{" + std::to_string(b.x) + "," + std::to_string(kBarRow) + "}.r)] ";
        format += "%[fx:round(255*p{" + std::to_string(b.x) + "," + std::to_string(kBarRow) + "}.g)] ";
        format += "%[fx:round(255*p{" + std::to_string(b.x) + "," + std::to_string(kBarRow) + "}.b)] ";
    }
    const std::string out = Shell("identify -format '" + format + "' '" + path + "'");
    std::istringstream in(out);
    for (const Bar& b : Bars()) {
        int r = -1, g = -1, bl = -1;
        in >> r >> g >> bl;
        EXPECT_TRUE(Near(RGB(uint8_t(r), uint8_t(g), uint8_t(bl)), BarColour(b), 12))
            << path << " bar at x " << b.x << ": " << r << " " << g << " " << bl << " (" << out << ")";
    }
}

std::string StampName(int64_t frameTime, int number) {
    std::tm local{};
    const std::time_t t = std::time_t(frameTime);
    localtime_r(&t, &local);
    char name[64];
    std::snprintf(name, sizeof name, ".%d%02d%02d_%02d%02d%02d.%04d.bmp", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, number);
    return name;
}

std::string CaptureText(const std::string& path) {
    return "{\"CAPTURESTATE\":{\"SAVETO\":\"" + path + "\"},\"CMDTYPE\":\"CAPTURESTATE\"}\n";
}

TEST_F(DecoderTest, CapturesAPictureNowAndSeriesByCountAndByTime) {
    CMediaDecoder& dec = MakeDecoder();
    ASSERT_EQ(Start(CMediaDecoder::kKindLive), 0u);
    EXPECT_EQ(dec.CapturePicture(tmp_.file("early.bmp").c_str(), nullptr), 0x80F00007u) << "no picture yet";
    FeedRange(dec, 0, 10);
    ASSERT_TRUE(WaitDrawn(10));

    // One picture now, without and with a caption of two lines.
    const std::string plain = tmp_.file("now.bmp");
    const std::string captioned = tmp_.file("captioned.bmp");
    ASSERT_EQ(dec.CapturePicture(plain.c_str(), nullptr), 0u);
    ASSERT_EQ(dec.CapturePicture(captioned.c_str(), "vehicle 1\nchannel 2"), 0u);
    EXPECT_EQ(IdentifySize(plain), "704 576");
    EXPECT_EQ(IdentifySize(captioned), "704 616") << "two caption rows of 20 pixels";
    ExpectBarsInFile(plain);
    ExpectBarsInFile(captioned);
    EXPECT_TRUE(manager_.Texts(DECODER_EVENT_CAPTURESTATE).empty()) << "a single picture raises no event";

    // A series of five by count.
    const std::string count = tmp_.file("count");
    dec.SetCaptureSeries(count, "", 77, CMediaDecoder::kCaptureByCount, 5);
    EXPECT_TRUE(dec.IsCaptureRunning());
    FeedRange(dec, 10, 20);
    ASSERT_TRUE(WaitDrawn(20));
    ASSERT_TRUE(WaitUntil([&] { return !dec.IsCaptureRunning(); }));
    std::vector<std::string> want;
    for (int i = 0; i < 5; ++i) {
        const std::string path = count + StampName(kT0, i);
        EXPECT_EQ(IdentifySize(path), "704 576") << path;
        want.push_back(CaptureText(path));
    }
    ExpectBarsInFile(count + StampName(kT0, 4));
    EXPECT_EQ(manager_.Texts(DECODER_EVENT_CAPTURESTATE), want);
    for (const Event& e : manager_.events.all()) {
        if (e.info.nCmd != DECODER_EVENT_CAPTURESTATE) continue;
        EXPECT_EQ(e.info.nTransNo, 77);
        EXPECT_EQ(e.info.nGroupId, 7);
        EXPECT_EQ(e.info.nServerId, 0);
        EXPECT_EQ(e.info.nSource, 3);
        EXPECT_EQ(e.info.nReplyKind, 3);
    }

    // A series by time: 200 ms of frames 40 ms apart, named by the
    // milliseconds since the first; the first frame past 200 ms ends it.
    manager_.events.clear();
    const std::string timed = tmp_.file("timed");
    dec.SetCaptureSeries(timed, "series", 78, CMediaDecoder::kCaptureByTime, 200);
    FeedRange(dec, 20, 35);
    ASSERT_TRUE(WaitDrawn(35));
    ASSERT_TRUE(WaitUntil([&] { return !dec.IsCaptureRunning(); }));
    want.clear();
    for (int ms = 0; ms <= 240; ms += 40) {
        const int frame = 20 + ms / 40;
        const std::string path = timed + StampName(kT0 + frame / 25, ms);
        EXPECT_EQ(IdentifySize(path), "704 596") << path;
        want.push_back(CaptureText(path));
    }
    EXPECT_EQ(manager_.Texts(DECODER_EVENT_CAPTURESTATE), want);
    EXPECT_FALSE(std::filesystem::exists(timed + StampName(kT0 + 1, 280)));
}

// ---- recording

TEST_F(DecoderTest, LocalRecordingThroughControlGivesAnAviFfprobeReads) {
    CMediaDecoder& dec = MakeDecoder();
    ASSERT_EQ(Start(CMediaDecoder::kKindLive), 0u);
    const std::string path = tmp_.file("rec/live.avi");
    EXPECT_EQ(ControlText("{\"STATE\":1}", CMediaDecoder::kCmdRecord), 0x80060000u) << "no SAVETO";
    EXPECT_EQ(ControlText("{\"STATE\":3}", CMediaDecoder::kCmdRecord), 0x80060000u);
    EXPECT_EQ(ControlText("STATE", CMediaDecoder::kCmdRecord), 0x80060000u);
    EXPECT_EQ(ControlText("{\"STATE\":1,\"SAVETO\":\"nofolder.avi\"}", CMediaDecoder::kCmdRecord), 0x8002001Fu);
    EXPECT_FALSE(dec.IsRecording());
    ASSERT_EQ(ControlText("{\"STATE\":1,\"SAVETO\":\"" + path + "\"}", CMediaDecoder::kCmdRecord), 0u);
    EXPECT_TRUE(dec.IsRecording());
    EXPECT_EQ(ControlText("{\"STATE\":1,\"SAVETO\":\"" + path + "\"}", CMediaDecoder::kCmdRecord), 0x80F00003u);
    FeedRange(dec, 0, 50);
    ASSERT_TRUE(WaitDrawn(50));
    ASSERT_EQ(ControlText("{\"STATE\":2}", CMediaDecoder::kCmdRecord), 0u);
    // The file is finished without waiting for another frame.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(path); }));
    const std::string probe = Shell(std::string(QLIX_FFPROBE) +
                                  " -v error -count_frames -select_streams v:0 -show_entries"
                                  " stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + path + "'");
    EXPECT_EQ(probe, "h264,704,576,50\n");
}

// ---- sound

TEST_F(DecoderTest, AudioGoesToTheGroupDecoderAfterAKeyFrameAtSpeedOneOnly) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIODELAY", "10", 1);
    setenv("SDL_DISKAUDIOFILE", tmp_.file("played.raw").c_str(), 1);
    audio_ = RM_OpenAudioDecoder(0, 1);
    ASSERT_NE(audio_, nullptr);
    ASSERT_EQ(RMAD_PCPause(audio_, 1), 0u);  // holds what it gets

    // One G.711 A-law frame of the voice engine (device codec type 6).
    HI_VOICE_STATE state;
    ASSERT_EQ(HI_VOICE_EncReset(&state, HI_VOICE_MODE_G711A), 0);
    std::vector<int16_t> pcm(320, 1000);
    std::vector<uint8_t> voice(HI_VOICE_MAX_FRAME_BYTES);
    ASSERT_EQ(HI_VOICE_EncodeFrame(&state, pcm.data(), voice.data(), 320), 0);
    voice.resize(size_t(HI_VOICE_FrameBytes(voice.data())));
    const auto audioFrame = [&](int n) {
        Frame f;
        f.bytes = std::string("AU", 2) + std::string(voice.begin(), voice.end());
        f.rec.nTimeStamp = 1'000'000 + uint64_t(n) * 40;
        f.rec.nFrameType = 3;
        f.rec.nCodec = 6;
        f.rec.nHeadLen = 2;
        f.rec.nFrameNo = 1000 + n;
        f.rec.nPayloadLen = int32_t(voice.size());
        f.rec.nFrameTime = kT0;
        return f;
    };

    CMediaDecoder& dec = MakeDecoder();
    ASSERT_EQ(Start(CMediaDecoder::kKindLive), 0u);
    dec.SetSound(true);
    // Before the first key frame: P frames and audio are dropped.
    {
        Frame p = VideoFrame(1);
        Feed(dec, p);
        Frame a = audioFrame(0);
        Feed(dec, a);
    }
    FeedRange(dec, 0, 1);  // the key frame
    for (int n = 1; n <= 3; ++n) {
        Frame a = audioFrame(n);
        Feed(dec, a);
    }
    ASSERT_TRUE(WaitUntil([&] { return RM_AudioDecGetFrames(audio_) == 3; }));
    EXPECT_EQ(drawn_.size(), 1u);
    EXPECT_TRUE(testsupport::StaysFalse([&] { return RM_AudioDecGetFrames(audio_) > 3; },
                                        std::chrono::milliseconds(200)));
    // Sound off: nothing more.
    dec.SetSound(false);
    {
        Frame a = audioFrame(4);
        Feed(dec, a);
    }
    ASSERT_TRUE(WaitUntil([&] { return dec.GetQueueState().nQueuedFrames == 0 && dec.HasRunEmpty(); }));
    EXPECT_EQ(RM_AudioDecGetFrames(audio_), 3);
    dec.StopDecode();

    // Playback at 2x drops audio.
    RM_AudioDecClear(audio_);
    ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
    dec.SetSound(true);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":3,"PLAYSPEED":2})"), 0u);
    FeedRange(dec, 0, 1);
    for (int n = 0; n < 3; ++n) {
        Frame a = audioFrame(n);
        Feed(dec, a);
    }
    ASSERT_TRUE(WaitUntil([&] { return dec.GetQueueState().nQueuedFrames == 0 && dec.HasRunEmpty(); }));
    EXPECT_EQ(RM_AudioDecGetFrames(audio_), 0);
    dec.StopDecode();

    // Audio only: plays at once, and video is turned away.
    ASSERT_EQ(Start(CMediaDecoder::kKindAudioOnly), 0u);
    dec.SetSound(true);
    platform::DebugCapture debug;
    FeedRange(dec, 0, 1);
    EXPECT_TRUE(debug.contains("got a video frame when ip talk is going.")) << debug.text();
    for (int n = 0; n < 2; ++n) {
        Frame a = audioFrame(n);
        Feed(dec, a);
    }
    ASSERT_TRUE(WaitUntil([&] { return RM_AudioDecGetFrames(audio_) == 2; }));
    dec.StopDecode();
    decoder_.reset();
    RM_CloseAudioDecoder(audio_);
    audio_ = nullptr;
}

// ---- lifecycle

TEST_F(DecoderTest, ADecoderWhoseInitFailedNeverStarts) {
    // Without the picture decoder's table no picture decoder can be created.
    ASSERT_EQ(RDER_Uninit(), 0);
    CMediaDecoder broken;
    const uint32_t init = broken.Init(0, nullptr, nullptr, nullptr);
    ASSERT_EQ(RDER_Init(), 0);
    EXPECT_EQ(init, 0x8002000Bu);
    EXPECT_EQ(broken.GetInitResult(), 0x8002000Bu);
    window_ = MakeWindow({20, 10, 20 + kWidth, 10 + kHeight});
    EXPECT_EQ(broken.StartDecode(CMediaDecoder::kKindLive, window_, nullptr), 0x8002000Bu);
    EXPECT_FALSE(broken.IsRunning());
    Frame f = VideoFrame(0);
    Feed(broken, f);
    EXPECT_EQ(broken.GetQueueState().nQueuedFrames, 0);
    EXPECT_EQ(broken.StopDecode(), 0u);
    CMediaDecoder never;
    EXPECT_NE(never.StartDecode(CMediaDecoder::kKindLive, window_, nullptr), 0u) << "Init never called";
    EXPECT_FALSE(never.IsRunning());
}

TEST_F(DecoderTest, StartingARunningDecoderLeavesItsStreamAlone) {
    CMediaDecoder& dec = MakeDecoder();
    ASSERT_EQ(Start(CMediaDecoder::kKindLive), 0u);
    FeedRange(dec, 0, 5);
    ASSERT_TRUE(WaitDrawn(5));
    EXPECT_EQ(Start(CMediaDecoder::kKindPlayback), 0x80070003u);
    EXPECT_EQ(dec.GetKind(), CMediaDecoder::kKindLive);
    FeedRange(dec, 5, 10);
    ASSERT_TRUE(WaitDrawn(10));
    ExpectBarsShown();
    // After a stop it starts again, with a new first picture.
    dec.StopDecode();
    WindowMessages();
    ASSERT_EQ(Start(CMediaDecoder::kKindLive), 0u);
    FeedRange(dec, 0, 3);
    ASSERT_TRUE(WaitDrawn(13));
    const std::vector<Message> m = WindowMessages();
    EXPECT_NE(std::find(m.begin(), m.end(), Message{WM_VIDEO_FIRST_PICTURE, 0, 0}), m.end());
}

// ---- test state for an outside tool

TEST_F(DecoderTest, PublishesQueueStateToTheTestTool) {
    Log<Message> tool;
    HWND toolWindow = nullptr;
    ASSERT_TRUE(pump_->run([&] {
        platform::WindowDesc desc;
        desc.title = "~qlix_sdk_test_state~";
        desc.rect = {0, 0, 10, 10};
        desc.proc = [&tool](HWND, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
            if (message == 0x465) tool.add({message, wParam, lParam});
            return 0;
        };
        toolWindow = platform::CreateWindow(desc);
    }));
    CMediaDecoder& dec = MakeDecoder();
    ASSERT_EQ(Start(CMediaDecoder::kKindPlayback), 0u);
    ASSERT_EQ(ControlText(R"({"CTRLFLAG":1})"), 0u);
    FeedRange(dec, 0, 3);
    ASSERT_TRUE(WaitUntil([&] { return tool.size() >= 3; }));
    const Message last = tool.all().back();
    EXPECT_EQ(last.wParam, 1u);
    const int32_t number = int32_t(last.lParam);
    platform::SharedMemory block;
    ASSERT_TRUE(block.open("~qlix_sdk_test_sm_" + std::to_string(number) + "~", 88));
    int32_t words[8];
    std::memcpy(words, block.data(), sizeof words);
    EXPECT_EQ(words[0], number);
    EXPECT_EQ(words[3], 3) << "write index";
    EXPECT_EQ(words[4], 0) << "read index";
    EXPECT_EQ(words[5], 3) << "queued frames";
    EXPECT_EQ(words[6], 3) << "queued video";
    int32_t ring = 0;
    std::memcpy(&ring, static_cast<uint8_t*>(block.data()) + 32, 4);
    EXPECT_EQ(ring, 0x200000);
    const CMediaDecoder* self = nullptr;
    std::memcpy(&self, static_cast<uint8_t*>(block.data()) + 36, sizeof self);
    EXPECT_EQ(self, &dec);
    block.close();
    dec.StopDecode();
    ASSERT_TRUE(WaitUntil([&] { return tool.all().back().lParam == number + 90000; })) << "the final message";
    (void)toolWindow;
}

}  // namespace
