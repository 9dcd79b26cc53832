// What the multi-channel decoder and decoder manager tests share: a second
// real H.264 stream (one flat colour) beside the colour bars, frame records of
// a channel of a multi-channel stream, windows on a pump thread of the
// virtual desktop, a recording CCallbackInterface, and G.711 audio frames.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "MediaDecoderKit.h"
#include "decoder/MediaDecodMul.h"
#include "platform/Window.h"
#include "voiceengine.h"

namespace group_test {

using decoder_test::Frame;
using decoder_test::Log;
using decoder_test::Message;
using platform::HWND;
using platform::Pixel;

constexpr int64_t kT0 = decoder_test::kT0;

// A stream of one flat colour, 352 x 288, key frame every 25 pictures.
struct FlatStream {
    std::vector<std::string> units;
    std::vector<bool> key;
    std::string error;
    Pixel colour = 0;

    static const FlatStream& Blue() {
        static const FlatStream s = Make("0x2040C8", platform::RGB(0x20, 0x40, 0xC8));
        return s;
    }
    static const FlatStream& Red() {
        static const FlatStream s = Make("0xD02020", platform::RGB(0xD0, 0x20, 0x20));
        return s;
    }

private:
    static FlatStream Make(const std::string& colour, Pixel rgb) {
        FlatStream s;
        s.colour = rgb;
        testsupport::TempDir dir("decodergroup-stream");
        const std::string path = dir.file("flat.h264");
        const std::string encode = std::string(QLIX_FFMPEG) + " -nostdin -v error -y -f lavfi -i color=c=" + colour +
                                   ":size=352x288:rate=25 -frames:v 100 -pix_fmt yuv420p -c:v libx264"
                                   " -profile:v baseline -bf 0 -x264-params keyint=25:min-keyint=25:scenecut=0"
                                   " -bsf:v h264_mp4toannexb -f h264 " + path;
        if (!testsupport::RunCommand(encode)) {
            s.error = "the ffmpeg tool could not make the stream";
            return s;
        }
        s.units = testsupport::SplitAccessUnits(testsupport::readFile(path));
        for (size_t i = 0; i < s.units.size(); ++i) {
            s.key.push_back(i % 25 == 0);
        }
        if (s.units.size() != 100) {
            s.error = "the stream has " + std::to_string(s.units.size()) + " units";
        }
        return s;
    }
};

enum class Source { kBars, kBlue, kRed };

// Frame n of a channel: 25 frames a second, stamps 40 ms apart, frame time
// first + n / 25; n modulo 100 picks the access unit (a key frame every 25).
inline Frame ChannelFrame(Source source, int32_t channel, int n, int64_t first = kT0) {
    Frame f;
    std::string unit;
    bool key = false;
    if (source == Source::kBars) {
        const decoder_test::Stream& s = decoder_test::Stream::Get();
        unit = s.units[size_t(n) % s.units.size()];
        key = s.key[size_t(n) % s.key.size()];
    } else {
        const FlatStream& s = source == Source::kBlue ? FlatStream::Blue() : FlatStream::Red();
        unit = s.units[size_t(n) % s.units.size()];
        key = s.key[size_t(n) % s.key.size()];
    }
    f.bytes = std::string("HDR\x01\x02\x03\x04\x05", 8) + unit;
    f.rec.nTimeStamp = 1'000'000 + uint64_t(n) * 40;
    f.rec.nFrameType = key ? 0 : 1;
    f.rec.nHeadLen = 8;
    f.rec.nFrameNo = n;
    f.rec.nPayloadLen = int32_t(unit.size());
    f.rec.nFrameTime = first + n / 25;
    f.rec.nChannel = channel;
    return f;
}

inline void Feed(CMediaDataHandler& handler, Frame& f) {
    f.rec.pData = reinterpret_cast<uint8_t*>(f.bytes.data());
    handler.InputData(&f.rec);
}

// The end marker of a stream (type 4, codec 0).
inline void FeedEnd(CMediaDataHandler& handler) {
    Frame f;
    f.bytes = "END";
    f.rec.nFrameType = 4;
    f.rec.nPayloadLen = 3;
    f.rec.pData = reinterpret_cast<uint8_t*>(f.bytes.data());
    handler.InputData(&f.rec);
}

// One G.711 A-law frame of the voice engine (device codec type 6) at stamp.
inline Frame AudioFrame(int32_t channel, uint64_t stamp, int64_t frameTime) {
    static const std::string voice = [] {
        HI_VOICE_STATE state;
        HI_VOICE_EncReset(&state, HI_VOICE_MODE_G711A);
        std::vector<int16_t> pcm(320, 1000);
        std::vector<uint8_t> out(HI_VOICE_MAX_FRAME_BYTES);
        HI_VOICE_EncodeFrame(&state, pcm.data(), out.data(), 320);
        out.resize(size_t(HI_VOICE_FrameBytes(out.data())));
        return std::string(out.begin(), out.end());
    }();
    Frame f;
    f.bytes = std::string("AU", 2) + voice;
    f.rec.nTimeStamp = stamp;
    f.rec.nFrameType = 3;
    f.rec.nCodec = 6;
    f.rec.nHeadLen = 2;
    f.rec.nPayloadLen = int32_t(voice.size());
    f.rec.nFrameTime = frameTime;
    f.rec.nChannel = channel;
    return f;
}

// The SDK core's side of a group: events, notifications, and the threads they came on.
class GroupCallback : public CCallbackInterface {
public:
    struct Received {
        videosdk_cmd_info info;  // text pointer cleared
        std::string text;
        platform::ThreadId thread;
    };
    struct Notified {
        int32_t source;
        CMediaDataHandler* handler;
        int32_t message;
        void* value;
        platform::ThreadId thread;
    };

    uint32_t Event(videosdk_cmd_info* info) override {
        Received r{*info, info->pText != nullptr ? std::string(info->pText, size_t(info->nTextLen)) : "",
                   platform::GetCurrentThreadId()};
        r.info.pText = nullptr;
        events.add(r);
        return 0;
    }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
    void Notify(int32_t source, CMediaDataHandler* handler, int32_t message, void* value) override {
        notifies.add({source, handler, message, value, platform::GetCurrentThreadId()});
    }

    std::vector<std::string> Texts(int32_t type) const {
        std::vector<std::string> out;
        for (const Received& r : events.all()) {
            if (r.info.nCmd == type) out.push_back(r.text);
        }
        return out;
    }

    Log<Received> events;
    Log<Notified> notifies;
};

// The decoder scene, with SDL's dummy sound driver.
class GroupTest : public decoder_test::SceneTest {
protected:
    GroupTest() : SceneTest("decodergroup") {}

    static void SetUpTestSuite() {
        SceneTest::SetUpTestSuite();
        // No sound card needed; read once, at the first audio device.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }

    void SetUp() override {
        ASSERT_EQ(decoder_test::Stream::Get().error, "");
        ASSERT_EQ(FlatStream::Blue().error, "");
        ASSERT_EQ(FlatStream::Red().error, "");
        SceneTest::SetUp();
    }

    // A window on the pump thread whose video messages are kept per window.
    HWND MakeWindow(const platform::Rect& rect) {
        HWND hwnd = nullptr;
        auto* log = &messages_;
        EXPECT_TRUE(pump_->run([&] {
            platform::WindowDesc desc;
            desc.title = "video";
            desc.rect = rect;
            desc.proc = [log](HWND h, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                if (message >= WM_VIDEO_FIRST_PICTURE && message <= WM_VIDEO_PLAY_TIME) {
                    log->add({h, {message, wParam, lParam}});
                }
                return 0;
            };
            hwnd = platform::CreateWindow(desc);
        }));
        return hwnd;
    }

    std::vector<Message> MessagesOf(HWND hwnd) {
        // A round trip through the pump thread: every post made before is handled.
        EXPECT_TRUE(pump_->run([] {}));
        std::vector<Message> out;
        for (const auto& m : messages_.all()) {
            if (m.first == hwnd) out.push_back(m.second);
        }
        return out;
    }

    // The pixel at (x, y) of a window as the desktop shows it.
    static Pixel PixelOf(HWND hwnd, int x, int y) {
        int w = 0, h = 0;
        const std::vector<Pixel> shown = platform::Desktop::instance().readWindow(hwnd, &w, &h);
        if (x >= w || y >= h) return 0;
        return shown[size_t(y) * size_t(w) + size_t(x)];
    }

    static void ExpectBars(HWND hwnd) {
        for (const decoder_test::Bar& b : decoder_test::Bars()) {
            const Pixel p = PixelOf(hwnd, b.x, decoder_test::kBarRow);
            EXPECT_TRUE(decoder_test::Near(p, decoder_test::BarColour(b), 12))
                << "bar at x " << b.x << ": shown " << std::hex << p << ", expected " << decoder_test::BarColour(b);
        }
    }

    Log<std::pair<HWND, Message>> messages_;
};

}  // namespace group_test
