// What the single-stream decoder tests share: a real H.264 stream of colour
// bars made by the ffmpeg tool and cut into frame records, the window the
// decoder draws into, and recorders for events, notifications and drawn
// frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PumpThread.h"
#include "decoder/ColorConvert.h"
#include "decoder/DecoderNotifyTarget.h"
#include "decoder/MediaDecoder.h"
#include "decoder/MediaPacing.h"
#include "decoder/RenderRoot.h"
#include "framedecoder.h"
#include "networklib/MyMutex.h"
#include "platform/Display.h"
#include "platform/Surface.h"
#include "platform/Window.h"
#include "sdkrecords.h"
#include "testsupport/H264Stream.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace decoder_test {

using platform::HWND;
using platform::Pixel;

constexpr int kWidth = 704;
constexpr int kHeight = 576;
constexpr int kGop = 25;
constexpr int64_t kT0 = 1'700'000'000;  // frame time of the first frame
constexpr Pixel kBackground = platform::RGB(10, 200, 90);
constexpr uint32_t kSentinel = platform::WM_APP + 5;

// Output of a shell command (stderr included).
inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return "popen failed";
    }
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// The SMPTE bars of ffmpeg's smptebars source: seven bars 100 pixels wide in
// the top 384 rows, 75 % white, yellow, cyan, green, magenta, red, blue (BT.601).
struct Bar {
    int x;  // a column in the middle of the bar
    uint8_t y, u, v;
};
inline const std::vector<Bar>& Bars() {
    static const std::vector<Bar> bars = {{50, 180, 128, 128},  {150, 162, 44, 142}, {250, 131, 156, 44},
                                          {350, 112, 72, 58},   {450, 84, 184, 198}, {550, 65, 100, 212},
                                          {650, 35, 212, 114}};
    return bars;
}
constexpr int kBarRow = 192;

inline Pixel BarColour(const Bar& b) {
    const colorconv::Bgr p = colorconv::ConvertPixel(b.y, b.u, b.v);
    return platform::RGB(p.r, p.g, p.b);
}

inline bool Near(Pixel a, Pixel b, int tolerance) {
    return std::abs(int(platform::RedOf(a)) - int(platform::RedOf(b))) <= tolerance &&
           std::abs(int(platform::GreenOf(a)) - int(platform::GreenOf(b))) <= tolerance &&
           std::abs(int(platform::BlueOf(a)) - int(platform::BlueOf(b))) <= tolerance;
}

// The encoded stream, one access unit per frame, made once per process.
struct Stream {
    std::vector<std::string> units;
    std::vector<bool> key;
    std::string error;

    static const Stream& Get() {
        static const Stream stream = Make();
        return stream;
    }

private:
    static Stream Make() {
        Stream s;
        testsupport::TempDir dir("mediadecoder-stream");
        const std::string path = dir.file("bars.h264");
        const std::string encode = std::string(QLIX_FFMPEG) +
                                   " -nostdin -v error -y -f lavfi -i smptebars=size=704x576:rate=25"
                                   " -frames:v 100 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -bf 0"
                                   " -x264-params keyint=25:min-keyint=25:scenecut=0"
                                   " -bsf:v h264_mp4toannexb -f h264 " + path;
        if (!testsupport::RunCommand(encode)) {
            s.error = "the ffmpeg tool could not make the stream";
            return s;
        }
        s.units = testsupport::SplitAccessUnits(testsupport::readFile(path));
        for (const std::string& u : s.units) {
            bool idr = false;
            for (size_t i = 0; i + 3 < u.size(); ++i) {
                if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1 && (uint8_t(u[i + 3]) & 0x1F) == 5) {
                    idr = true;
                    break;
                }
            }
            s.key.push_back(idr);
        }
        if (s.units.size() != 100) {
            s.error = "the stream has " + std::to_string(s.units.size()) + " units";
        }
        return s;
    }
};

// A frame record of the stream (frame n uses unit n modulo 100) with an
// 8-byte header before the access unit, as a device packet would leave it.
struct Frame {
    MediaFrameRecord rec{};
    std::string bytes;
};

struct FrameTiming {
    uint64_t stampBase = 1'000'000;
    uint64_t stampStep = 40;
    int framesPerSecond = 25;  // frames sharing one frame time; 1: each frame its own second
    int64_t timeBase = kT0;
};

inline Frame VideoFrame(int n, const FrameTiming& timing = FrameTiming()) {
    const Stream& s = Stream::Get();
    Frame f;
    const std::string& unit = s.units[size_t(n) % s.units.size()];
    f.bytes = std::string("HDR\x01\x02\x03\x04\x05", 8) + unit;
    f.rec.nTimeStamp = timing.stampBase + uint64_t(n) * timing.stampStep;
    f.rec.nFrameType = s.key[size_t(n) % s.key.size()] ? 0 : 1;
    f.rec.nHeadLen = 8;
    f.rec.nFrameNo = n;
    f.rec.nPayloadLen = int32_t(unit.size());
    f.rec.nFrameTime = timing.timeBase + n / timing.framesPerSecond;
    return f;
}

inline void Feed(CMediaDecoder& decoder, Frame& f) {
    f.rec.pData = reinterpret_cast<uint8_t*>(f.bytes.data());
    decoder.InputData(&f.rec);
}

inline void FeedRange(CMediaDecoder& decoder, int from, int to, const FrameTiming& timing = FrameTiming()) {
    for (int n = from; n < to; ++n) {
        Frame f = VideoFrame(n, timing);
        Feed(decoder, f);
    }
}

struct Message {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    bool operator==(const Message&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Message& m) {
    char text[96];
    std::snprintf(text, sizeof text, "{0x%X, 0x%llX, 0x%llX}", m.message, (unsigned long long)m.wParam,
                  (unsigned long long)m.lParam);
    return os << text;
}

template <typename T>
class Log {
public:
    void add(const T& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(item);
    }
    std::vector<T> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> items_;
};

struct Event {
    videosdk_cmd_info info;  // text pointer cleared
    std::string text;
};

// The manager's side of the decoder: its callback target and notify target.
class Manager : public CCallbackInterface, public CDecoderNotifyTarget {
public:
    uint32_t Event(videosdk_cmd_info* info) override {
        decoder_test::Event e{*info, info->pText != nullptr ? std::string(info->pText, size_t(info->nTextLen)) : ""};
        e.info.pText = nullptr;
        events.add(e);
        return 0;
    }
    uint32_t Operation2(int32_t) override { return 0x80030016u; }
    void OnDecoderNotify(int32_t index, int32_t message, void* pointer) override {
        notifies.add({index, message, pointer});
    }

    std::vector<std::string> Texts(int32_t type) const {
        std::vector<std::string> out;
        for (const decoder_test::Event& e : events.all()) {
            if (e.info.nCmd == type) out.push_back(e.text);
        }
        return out;
    }

    struct Notified {
        int32_t index;
        int32_t message;
        void* pointer;
    };
    Log<decoder_test::Event> events;
    Log<Notified> notifies;
};

inline std::string PlayState(int state, int64_t time) {
    return "{\"CMDTYPE\":\"PLAYSTATE\",\"PLAYSTATE\":{\"STATE\":" + std::to_string(state) +
           ",\"TIME\":" + std::to_string(int32_t(uint32_t(time))) + "}}\n";
}

struct Drawn {
    int32_t frameNo;
    uint8_t type;
    uint64_t stamp;
    int64_t frameTime;
    uint32_t tick;
};

// What the decoder fixtures share: TMPDIR in a folder of the test, the
// desktop cleared, the base configuration and live delay at their defaults,
// windows on a pump thread.
class SceneTest : public ::testing::Test {
protected:
    explicit SceneTest(const char* tmpName) : tmp_(tmpName) {}

    static void SetUpTestSuite() { ASSERT_EQ(RDER_Init(), 0); }

    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) {
            oldTmp_ = old;
            hadTmp_ = true;
        }
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        platform::ResetWindowSystemForTests();
        platform::Desktop& d = platform::Desktop::instance();
        d.resize(1280, 800);
        {
            auto lock = d.lock();
            platform::FillRect(d.screenView(), platform::Rect{0, 0, 1280, 800}, kBackground);
            d.touch();
        }
        platform::SetDisplayConfig(platform::DisplayConfig{});
        OCX_BASECONFIG c{};
        c.nVideoMax = 16;
        c.nVideoDrawFormat = 1;
        CRenderRoot::SetBaseConfig(c);
        CMediaPacing::SetLiveDelay(CMediaPacing::kDefaultDelay);
        pump_ = std::make_unique<platform_test::PumpThread>();
    }

    void TearDown() override {
        pump_.reset();
        platform::ResetWindowSystemForTests();
        CMediaPacing::SetLiveDelay(CMediaPacing::kDefaultDelay);
        if (hadTmp_) {
            setenv("TMPDIR", oldTmp_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    testsupport::TempDir tmp_;
    std::string oldTmp_;
    bool hadTmp_ = false;
    std::unique_ptr<platform_test::PumpThread> pump_;
};

// Windows on a pump thread, a decoder wired to a Manager, the frames it drew.
class DecoderTest : public SceneTest {
protected:
    DecoderTest() : SceneTest("mediadecoder") {}

    void SetUp() override {
        ASSERT_EQ(Stream::Get().error, "");
        SceneTest::SetUp();
    }

    void TearDown() override {
        decoder_.reset();
        SceneTest::TearDown();
    }

    HWND MakeWindow(const platform::Rect& rect, const std::string& title = "video") {
        HWND hwnd = nullptr;
        Log<Message>* log = &messages_;
        EXPECT_TRUE(pump_->run([&] {
            platform::WindowDesc desc;
            desc.title = title;
            desc.rect = rect;
            desc.proc = [log](HWND, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                if ((message >= WM_VIDEO_FIRST_PICTURE && message <= WM_VIDEO_PLAY_TIME) || message == kSentinel) {
                    log->add({message, wParam, lParam});
                }
                return 0;
            };
            hwnd = platform::CreateWindow(desc);
        }));
        return hwnd;
    }

    // A decoder (Init done) drawing into a 704 x 576 window at (20, 10).
    CMediaDecoder& MakeDecoder(int32_t index = 3) {
        decoder_ = std::make_unique<CMediaDecoder>();
        EXPECT_EQ(decoder_->Init(index, &audio_, &audioLock_, &manager_), 0u);
        decoder_->SetCallback(&manager_);
        decoder_->SetGroupId(7);
        Log<Drawn>* drawn = &drawn_;
        decoder_->SetFrameTrace([drawn](const MediaFrameRecord& f, uint32_t tick) {
            drawn->add({f.nFrameNo, f.nFrameType, f.nTimeStamp, f.nFrameTime, tick});
        });
        if (window_ == nullptr) {
            window_ = MakeWindow({20, 10, 20 + kWidth, 10 + kHeight});
        }
        return *decoder_;
    }

    // Records every picture drawn, and holds the decoding thread in the draw of
    // frame 0 until the gate opens (so that the frames fed meanwhile queue up);
    // then also calls after for each picture on the decoding thread.
    void HoldFirstFrame(platform_test::Gate& gate, std::function<void(const MediaFrameRecord&)> after = nullptr) {
        Log<Drawn>* drawn = &drawn_;
        decoder_->SetFrameTrace([drawn, &gate, after](const MediaFrameRecord& f, uint32_t tick) {
            drawn->add({f.nFrameNo, f.nFrameType, f.nTimeStamp, f.nFrameTime, tick});
            if (f.nFrameNo == 0) {
                gate.wait();
            }
            if (after) {
                after(f);
            }
        });
    }

    uint32_t Start(int32_t kind) {
        videosdk_cmd_info open{0xF002, 4321, nullptr, 0, 7, 2, 0, 3};
        return decoder_->StartDecode(kind, window_, &open);
    }

    uint32_t ControlText(const std::string& json, int32_t cmd = 0xF00A) {
        std::string text = json;
        videosdk_cmd_info info{cmd, 1, text.data(), int32_t(text.size()), 7, 2, 0, 3};
        return decoder_->Control(&info);
    }

    bool WaitDrawn(size_t count, std::chrono::milliseconds bound = testsupport::kWaitBound) {
        return testsupport::WaitUntil([&] { return drawn_.size() >= count; }, bound);
    }

    // The video messages the window got up to now (posts from one thread keep their order).
    std::vector<Message> WindowMessages() {
        const auto has = [&] {
            for (const Message& m : messages_.all()) {
                if (m.message == kSentinel) return true;
            }
            return false;
        };
        EXPECT_TRUE(platform::PostMessage(window_, kSentinel, 0, 0));
        EXPECT_TRUE(testsupport::WaitUntil(has));
        std::vector<Message> out;
        for (const Message& m : messages_.all()) {
            if (m.message != kSentinel) out.push_back(m);
        }
        messages_.clear();
        return out;
    }

    // The colour bars are on the screen where the window is.
    void ExpectBarsShown() {
        int w = 0, h = 0;
        const std::vector<Pixel> shown = platform::Desktop::instance().readWindow(window_, &w, &h);
        ASSERT_EQ(w, kWidth);
        ASSERT_EQ(h, kHeight);
        for (const Bar& b : Bars()) {
            const Pixel p = shown[size_t(kBarRow) * size_t(w) + size_t(b.x)];
            EXPECT_TRUE(Near(p, BarColour(b), 12))
                << "bar at x " << b.x << ": shown " << std::hex << p << ", expected " << BarColour(b);
        }
    }

    std::vector<int32_t> DrawnNumbers() const {
        std::vector<int32_t> out;
        for (const Drawn& d : drawn_.all()) out.push_back(d.frameNo);
        return out;
    }

    HWND window_ = nullptr;
    Log<Message> messages_;
    Log<Drawn> drawn_;
    Manager manager_;
    void* audio_ = nullptr;
    CMyMutex audioLock_;
    std::unique_ptr<CMediaDecoder> decoder_;
};

}  // namespace decoder_test
