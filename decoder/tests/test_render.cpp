// Rendering into windows of the virtual desktop: pictures drawn through each
// display path and read back, the window messages of a stream, the recording
// mark, lost surfaces and the release at stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PumpThread.h"
#include "RenderPictures.h"
#include "decoder/ColorConvert.h"
#include "decoder/DDrawDisplay.h"
#include "decoder/RenderDDraw.h"
#include "decoder/RenderRoot.h"
#include "framedecoder.h"
#include "platform/DebugSink.h"
#include "platform/Display.h"
#include "platform/Surface.h"
#include "platform/Window.h"
#include "testsupport/H264Stream.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

using namespace platform;
using namespace render_test;

namespace {

// The colour SetUp paints over the whole desktop and the tests repaint between cases. It matches
// none of the bar colours, so a pixel that still holds it shows that nothing was drawn there.
constexpr Pixel kBackground = RGB(10, 200, 90);  // none of the bar colours
// Drain posts this after the messages under test and waits for it to be recorded. Posts from one
// thread arrive in order, so once the sentinel is recorded, every earlier post has been recorded
// too.
constexpr uint32_t kSentinel = WM_APP + 5;        // posted last: everything before it has arrived

// One recorded window message. The defaulted equality lets whole vectors of messages be compared
// in a single EXPECT_EQ.
struct Message {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    bool operator==(const Message&) const = default;
};

// Lets gtest print a Message in failure output. The three fields are printed in hex, and 96
// characters hold three 64-bit hex values with their braces.
std::ostream& operator<<(std::ostream& os, const Message& m) {
    char text[96];
    std::snprintf(text, sizeof text, "{0x%X, 0x%llX, 0x%llX}", m.message, (unsigned long long)m.wParam,
                  (unsigned long long)m.lParam);
    return os << text;
}

// The window procedure fills this on the pump thread while the test thread reads it, so every
// access takes the mutex.
class Recorder {
public:
    void add(const Message& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(m);
    }
    // Returns a copy taken under the lock, so callers can loop over it without holding the lock
    // while the pump thread keeps adding.
    std::vector<Message> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Searches a snapshot, so it sees only messages recorded before the copy was taken. The tests
    // call it right after Stop, which has already delivered its message.
    bool has(uint32_t message) const {
        for (const Message& m : all()) {
            if (m.message == message) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

private:
    // Mutable so that the const readers all and has can lock it.
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

// The fake clock of the frame-rate tests, in milliseconds.
std::atomic<int64_t> g_fakeMs{0};
// The clock handed to CRenderRoot::SetClockForTests. It returns whole seconds of g_fakeMs, so
// 1'000'000'960 ms and 1'000'000'000 ms both read as second 1'000'000. A test chooses which
// pictures share a second by setting milliseconds.
int64_t FakeSeconds() { return g_fakeMs.load() / 1000; }

// One display path. It holds the draw format given to Configure, the display config set before
// drawing, and the mode GetMode must then report.
struct PathCase {
    const char* name;
    uint8_t drawFormat;
    DisplayConfig config;
    int32_t mode;
};

// The default config with display hardware off. In kPaths this leads to the GDI mode.
DisplayConfig NoHardware() {
    DisplayConfig c;
    c.hardware = false;
    return c;
}
// The default config with one surface kind refused. Yv12 turns off yv12, and any other kind turns
// off yuy2.
DisplayConfig Without(SurfaceKind kind) {
    DisplayConfig c;
    (kind == SurfaceKind::Yv12 ? c.yv12 : c.yuy2) = false;
    return c;
}

// Tests either loop over all six paths or pick some by index: 0 is the YV12 surface, 1 YUY2, 2 RGB
// and 3 GDI without hardware.
const PathCase kPaths[] = {
    {"YV12 surface", 1, DisplayConfig{}, CDDrawDisplay::kModeYv12},
    {"YUY2 surface", 2, DisplayConfig{}, CDDrawDisplay::kModeYuy2},
    {"RGB surface", 3, DisplayConfig{}, CDDrawDisplay::kModeRgb},
    {"GDI, no display hardware", 1, NoHardware(), CDDrawDisplay::kModeGdi},
    {"GDI, YV12 surface refused", 1, Without(SurfaceKind::Yv12), CDDrawDisplay::kModeGdi},
    {"GDI, YUY2 surface refused", 2, Without(SurfaceKind::Yuy2), CDDrawDisplay::kModeGdi},
};

// The display hardware converts with its own coefficients; GDI and the RGB
// surface show the system's conversion itself.
int ToleranceOf(int32_t mode) {
    // Allowed difference per channel: 3 for the YUV surface modes and 1 for the rest.
    return mode == CDDrawDisplay::kModeYv12 || mode == CDDrawDisplay::kModeYuy2 ? 3 : 1;
}

// Peak signal-to-noise ratio over the three low bytes of each pixel. It returns 0 for different
// sizes or empty input, and exactly 99 for identical pictures, which the tests compare against.
// Example: every channel off by 1 gives mse 1 and 10·log10(65025) ≈ 48.1 dB.
double Psnr(const std::vector<Pixel>& a, const std::vector<Pixel>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int shift : {0, 8, 16}) {
            const double d = double((a[i] >> shift) & 0xFF) - double((b[i] >> shift) & 0xFF);
            sum += d * d;
        }
    }
    // Divided by three channels per pixel, not by the pixel count alone.
    const double mse = sum / (3.0 * double(a.size()));
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The picture converted by the system's formula, then scaled to w x h by
// taking the nearest pixel: an independent reference for scaled output.
std::vector<Pixel> Reference(const Picture& p, int w, int h, bool flipped = false) {
    // First converts the whole picture at its own size with the scalar path. Scaling then only
    // picks pixels from this result.
    std::vector<Pixel> full(size_t(p.width) * p.height);
    colorconv::Yuv420ToRgb32(colorconv::PackedYuv420(p.data.data(), p.width, p.height),
                             reinterpret_cast<uint8_t*>(full.data()), p.width * 4, colorconv::Path::Scalar);
    std::vector<Pixel> out(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        // The nearest source row is found from pixel centres as (2y+1)·H/(2h). For h = 288 and H =
        // 576, row 0 takes source row 1 and row 1 takes row 3. Flipped mirrors the row, so a test
        // can show that the output is not upside down.
        int sy = int((int64_t(y) * 2 + 1) * p.height / (2 * h));
        if (flipped) sy = p.height - 1 - sy;
        for (int x = 0; x < w; ++x) {
            const int sx = int((int64_t(x) * 2 + 1) * p.width / (2 * w));
            // The top byte is masked off so comparisons see only the colour channels.
            out[size_t(y) * w + x] = full[size_t(sy) * p.width + sx] & 0xFFFFFF;
        }
    }
    return out;
}

class RenderTest : public ::testing::Test {
protected:
    // Each test starts from a fresh window system and a 1280×800 desktop painted with kBackground.
    // It also gets the default display config, format 1 with the mark switched off, no fixed mark
    // position and the real clock. The pump thread is created last, after the reset.
    void SetUp() override {
        ResetWindowSystemForTests();
        Desktop& d = Desktop::instance();
        d.resize(1280, 800);
        {
            // The screen is painted and touched while the desktop lock is held.
            auto lock = d.lock();
            FillRect(d.screenView(), Rect{0, 0, 1280, 800}, kBackground);
            d.touch();
        }
        SetDisplayConfig(DisplayConfig{});
        Configure(1, 0, 1, 10, 10);
        CDDrawDisplay::ResetMarkPositionForTests();
        CRenderRoot::SetClockForTests(nullptr);
        pump_ = std::make_unique<platform_test::PumpThread>();
    }

    // The pump thread is ended first, before the window system is reset. The display config, clock
    // and mark position are then put back for the next test.
    void TearDown() override {
        pump_.reset();
        ResetWindowSystemForTests();
        SetDisplayConfig(DisplayConfig{});
        CRenderRoot::SetClockForTests(nullptr);
        CDDrawDisplay::ResetMarkPositionForTests();
    }

    // Writes the base config every test draws with, using nVideoMax 16. The recording-mark tests
    // show the roles: showR 1 enables the mark, rPos picks the corner, and rPx and rPy are the
    // margins.
    static void Configure(uint8_t drawFormat, int32_t showR, int32_t rPos, int32_t rPx, int32_t rPy) {
        OCX_BASECONFIG c{};
        c.nVideoMax = 16;
        c.nVideoDrawFormat = drawFormat;
        c.nShowR = showR;
        c.nRPos = rPos;
        c.nRPx = rPx;
        c.nRPy = rPy;
        CRenderRoot::SetBaseConfig(c);
    }

    // A window owned by the pump thread, whose procedure records the video messages.
    HWND MakeWindow(const Rect& rect, HWND parent = nullptr, bool visible = true) {
        HWND hwnd = nullptr;
        Recorder* recorder = &recorder_;
        // The window is created inside pump_->run, so its procedure runs on the pump thread, not
        // the test thread.
        EXPECT_TRUE(pump_->run([&] {
            WindowDesc desc;
            desc.title = "video";
            desc.parent = parent;
            desc.rect = rect;
            desc.visible = visible;
            // Records only the video message range and the sentinel. WM_VIDEO_NOTIFY answers 77,
            // which NotificationIsSentAndPlayTimePosted expects back from SendNotify.
            desc.proc = [recorder](HWND, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
                if ((message >= WM_VIDEO_FIRST_PICTURE && message <= WM_VIDEO_PLAY_TIME) || message == kSentinel) {
                    recorder->add({message, wParam, lParam});
                }
                return message == WM_VIDEO_NOTIFY ? 77 : 0;
            };
            hwnd = CreateWindow(desc);
        }));
        return hwnd;
    }

    // The messages up to the sentinel posted now (posts from one thread keep their order).
    std::vector<Message> Drain(HWND hwnd) {
        // Counted before posting, so a sentinel left over from an earlier Drain cannot end the
        // wait.
        const size_t before = Count(kSentinel);
        EXPECT_TRUE(PostMessage(hwnd, kSentinel, 0, 0));
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Count(kSentinel) > before; }));
        std::vector<Message> out;
        for (const Message& m : recorder_.all()) {
            if (m.message != kSentinel) out.push_back(m);
        }
        // Cleared after reading, so the next Drain returns only messages posted after this one.
        recorder_.clear();
        return out;
    }
    size_t Count(uint32_t message) const {
        size_t n = 0;
        for (const Message& m : recorder_.all()) n += m.message == message;
        return n;
    }

    // The window's pixels as they appear on the desktop, with its width and height when asked.
    static std::vector<Pixel> Read(HWND hwnd, int* w = nullptr, int* h = nullptr) {
        return Desktop::instance().readWindow(hwnd, w, h);
    }

    std::unique_ptr<platform_test::PumpThread> pump_;
    Recorder recorder_;
};

// ---- pictures on the screen

TEST_F(RenderTest, ColourBarsFillTheWindowThroughEveryPathAndSize) {
    // A 704×576 picture drawn into a smaller window, a larger one, one of equal size and an odd
    // size, through every path.
    const Picture bars = ColourBars(704, 576);
    const struct {
        int w, h;
    } sizes[] = {{352, 288}, {1000, 700}, {704, 576}, {123, 77}};
    for (const PathCase& path : kPaths) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::string(path.name) + " into " + std::to_string(size.w) + "x" + std::to_string(size.h));
            SetDisplayConfig(path.config);
            Configure(path.drawFormat, 0, 1, 10, 10);
            const Rect where{40, 30, 40 + size.w, 30 + size.h};
            HWND hwnd = MakeWindow(where);
            auto renderer = std::make_unique<CRenderDDraw>(hwnd);
            // The third argument of DrawWithStats is the value later reported as
            // WM_VIDEO_DATA_RATE, and the last is the recording flag. Both are off here.
            ASSERT_EQ(DrawWithStats(bars.View(), renderer.get(), 0, true, false), 0u);
            ASSERT_NE(renderer->GetDisplay(), nullptr);
            EXPECT_EQ(renderer->GetDisplay()->GetMode(), path.mode);

            int w = 0, h = 0;
            const std::vector<Pixel> shown = Read(hwnd, &w, &h);
            ASSERT_EQ(w, size.w);
            const int tol = ToleranceOf(path.mode);
            for (int bar = 0; bar < 8; ++bar) {
                // Samples the centre column of each of the eight bars at (2·bar+1)·w/16. For w =
                // 123, bar 0 is at x = 7 and bar 7 at x = 115.
                const int x = (2 * bar + 1) * w / 16;
                for (int y : {0, h / 2, h - 1}) {
                    const Pixel p = shown[size_t(y) * w + x];
                    EXPECT_TRUE(Near(p, Shown(BarColours()[bar]), tol))
                        << "bar " << bar << " at (" << x << ", " << y << "): " << std::hex << p << " for "
                        << Shown(BarColours()[bar]);
                }
            }
            // The picture reaches every edge of the window and nothing beyond.
            EXPECT_TRUE(Near(shown[0], Shown(BarColours()[0]), tol));
            EXPECT_TRUE(Near(shown[size_t(h - 1) * w + w - 1], Shown(BarColours()[7]), tol));
            Desktop& d = Desktop::instance();
            // One point just outside each edge. Right and bottom are exclusive, so where.right and
            // where.bottom already lie outside.
            for (Point p : {Point{where.left - 1, where.top}, Point{where.right, where.top},
                            Point{where.left, where.top - 1}, Point{where.right - 1, where.bottom}}) {
                EXPECT_EQ(d.pixel(p.x, p.y), kBackground) << "outside at " << p.x << ", " << p.y;
            }
            // The renderer goes before its window. The desktop is then repainted under its lock so
            // the next case sees only background.
            renderer.reset();
            DestroyWindow(hwnd);
            auto lock = d.lock();
            FillRect(d.screenView(), Rect{0, 0, d.width(), d.height()}, kBackground);
        }
    }
}

// A picture of the picture decoder, from a stream the ffmpeg tool encodes.
class RenderRealFrameTest : public RenderTest {
protected:
    // Encodes three 704×576 frames and decodes access units until the first one yields a picture.
    // frame_ is allocated before running the command. If the encoder fails, the picture stays 0×0
    // and the test fails on its first assertion with a message.
    static void SetUpTestSuite() {
        testsupport::TempDir dir("render");
        const std::string h264 = dir.file("d1.h264");
        const std::string encode = std::string(QLIX_FFMPEG) +
                                   " -nostdin -v error -y -f lavfi -i testsrc2=size=704x576:rate=25"
                                   " -frames:v 3 -pix_fmt yuv420p -c:v libx264 -profile:v baseline"
                                   " -bsf:v h264_mp4toannexb -f h264 " + h264;
        frame_ = new Picture;
        if (!testsupport::RunCommand(encode)) return;
        ASSERT_EQ(RDER_Init(), 0);
        const int32_t id = RDER_CreateDecoder();
        std::vector<uint8_t> out(RDER_DEFAULT_OUT_SIZE);
        // The first unit that decodes with result 0 supplies the picture, and the loop stops
        // there.
        for (const std::string& unit : testsupport::SplitAccessUnits(testsupport::readFile(h264))) {
            int32_t w = 0, h = 0;
            if (RDER_DecodAPic(id, reinterpret_cast<const uint8_t*>(unit.data()), int32_t(unit.size()),
                               out.data(), &w, &h, RDER_FMT_YUV420P) == 0) {
                frame_->width = w;
                frame_->height = h;
                // Only the packed YUV 4:2:0 size is copied out of the larger output buffer.
                frame_->data.assign(out.begin(), out.begin() + colorconv::PackedYuv420Size(w, h));
                break;
            }
        }
        RDER_CloseDecoder(id);
        RDER_Uninit();
    }
    static void TearDownTestSuite() { delete frame_; }
    static Picture* frame_;
};
Picture* RenderRealFrameTest::frame_ = nullptr;

TEST_F(RenderRealFrameTest, DecodedPictureLooksTheSameThroughEveryPath) {
    ASSERT_EQ(frame_->width, 704) << "no picture from the ffmpeg stream";
    ASSERT_EQ(frame_->height, 576);
    const struct {
        int w, h;
    } sizes[] = {{704, 576}, {352, 288}, {1000, 700}};
    for (const PathCase& path : kPaths) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::string(path.name) + " into " + std::to_string(size.w) + "x" + std::to_string(size.h));
            SetDisplayConfig(path.config);
            Configure(path.drawFormat, 0, 1, 10, 10);
            HWND hwnd = MakeWindow({20, 10, 20 + size.w, 10 + size.h});
            CRenderDDraw renderer(hwnd);
            ASSERT_EQ(DrawWithStats(frame_->View(), &renderer, 0, true, false), 0u);
            const std::vector<Pixel> shown = Read(hwnd);
            // Compared both with the nearest-pixel reference and with its upside-down version. The
            // flipped score must be at least 6 dB lower, which shows the orientation is right.
            const double psnr = Psnr(shown, Reference(*frame_, size.w, size.h));
            const double flipped = Psnr(shown, Reference(*frame_, size.w, size.h, true));
            std::printf("[ measure ] %s %dx%d: PSNR %.1f dB against the reference, %.1f dB upside down\n",
                        path.name, size.w, size.h, psnr, flipped);
            // Exact equality (99) is required where the system's own conversion shows the picture
            // unscaled, and for GDI at any size. Hardware YUV unscaled needs 40 dB, and filtered
            // scaling needs 28 dB.
            const bool unscaled = size.w == frame_->width && size.h == frame_->height;
            if (unscaled && (path.mode == CDDrawDisplay::kModeGdi || path.mode == CDDrawDisplay::kModeRgb)) {
                EXPECT_EQ(psnr, 99.0) << "the system's own conversion, pixel for pixel";
            } else if (unscaled) {
                EXPECT_GT(psnr, 40.0);
            } else if (path.mode == CDDrawDisplay::kModeGdi) {
                EXPECT_EQ(psnr, 99.0) << "GDI stretches by the nearest pixel";
            } else {
                EXPECT_GT(psnr, 28.0) << "filtered scaling against the nearest-pixel reference";
            }
            EXPECT_LT(flipped, psnr - 6.0);
            DestroyWindow(hwnd);
        }
    }
}

TEST_F(RenderTest, DrawingStaysInsideTheVisiblePartOfTheWindow) {
    const Picture bars = ColourBars(352, 288);
    // One surface path (YV12) and the GDI path.
    for (const PathCase& path : {kPaths[0], kPaths[3]}) {
        SCOPED_TRACE(path.name);
        SetDisplayConfig(path.config);
        Configure(path.drawFormat, 0, 1, 10, 10);
        // A child that sticks out of its parent on the right and at the bottom.
        HWND parent = MakeWindow({100, 100, 500, 400});
        // At parent offset (200, 150) the child starts at screen (300, 250). The parent ends at
        // (500, 400), so only the top-left 200×150 of the child shows.
        HWND child = MakeWindow({200, 150, 600, 450}, parent);
        CRenderDDraw renderer(child);
        ASSERT_EQ(DrawWithStats(bars.View(), &renderer, 0, true, false), 0u);
        Desktop& d = Desktop::instance();
        // Visible: screen (300, 250) to (500, 400); the child's full rectangle is (300, 250) to (700, 550).
        EXPECT_TRUE(Near(d.pixel(300, 250), Shown(BarColours()[0]), 3));  // its top-left corner
        // The 352-wide bars are stretched to 400, so each bar is 50 pixels wide and x = 125 falls
        // in bar 2. Row 399 is the last visible row.
        EXPECT_TRUE(Near(d.pixel(425, 399), Shown(BarColours()[2]), 3));  // x = 125 of 400: bar 2
        // Points just right of the parent, further right, at the parent's bottom edge, below it,
        // and just left of the child.
        for (Point p : {Point{500, 300}, Point{650, 300}, Point{400, 400}, Point{400, 500}, Point{299, 300}}) {
            EXPECT_EQ(d.pixel(p.x, p.y), kBackground) << p.x << ", " << p.y;
        }
        // Hidden: nothing is drawn at all.
        const Picture red = Flat(352, 288, ToYuv(255, 0, 0));
        // With the parent hidden, the red draw still returns 0, but the bars drawn before stay on
        // screen.
        ShowWindow(parent, false);
        ASSERT_EQ(DrawWithStats(red.View(), &renderer, 0, true, false), 0u);
        EXPECT_TRUE(Near(d.pixel(300, 250), Shown(BarColours()[0]), 3));
        DestroyWindow(parent);
    }
}

// ---- messages

TEST_F(RenderTest, FirstPictureSizeChangeAndDataRateMessagesInOrder) {
    // Every picture falls in the same fake second, so Drain never contains a WM_VIDEO_FRAME_RATE
    // message.
    g_fakeMs = 5'000'000;  // one second throughout: no frame-rate report
    CRenderRoot::SetClockForTests(FakeSeconds);
    HWND hwnd = MakeWindow({0, 0, 400, 300});
    const Picture d1 = ColourBars(704, 576);
    const Picture cif = Flat(352, 288, ToYuv(0, 0, 255));
    auto renderer = std::make_unique<CRenderDDraw>(hwnd);

    ASSERT_EQ(DrawWithStats(d1.View(), renderer.get(), 0, true, false), 0u);
    ASSERT_EQ(DrawWithStats(d1.View(), renderer.get(), 0, true, false), 0u);
    // Two draws of the first picture give a single first-picture message and a single size
    // message.
    EXPECT_EQ(Drain(hwnd), (std::vector<Message>{{WM_VIDEO_FIRST_PICTURE, 0, 0}, {WM_VIDEO_SIZE, 0x024002C0, 0}}));
    EXPECT_EQ(renderer->GetDisplayWidth(), 704);

    // Mid-stream to 352 x 288: a new size message and a new set-up that shows the new picture.
    ASSERT_EQ(DrawWithStats(cif.View(), renderer.get(), 0, true, false), 0u);
    // After the size change, a rate of 0 and the repeated 6000 add no message. Only the first 6000
    // and the 9000 are reported.
    ASSERT_EQ(DrawWithStats(cif.View(), renderer.get(), 6000, true, false), 0u);
    ASSERT_EQ(DrawWithStats(cif.View(), renderer.get(), 6000, true, false), 0u);
    ASSERT_EQ(DrawWithStats(cif.View(), renderer.get(), 9000, true, false), 0u);
    // A plain redraw reports nothing, whatever it is given.
    ASSERT_EQ(DrawWithStats(cif.View(), renderer.get(), 1234, false, false), 0u);
    EXPECT_EQ(Drain(hwnd), (std::vector<Message>{{WM_VIDEO_SIZE, 0x01200160, 0},
                                                 {WM_VIDEO_DATA_RATE, 6000, 0},
                                                 {WM_VIDEO_DATA_RATE, 9000, 0}}));
    EXPECT_EQ(renderer->GetDisplayHeight(), 288);
    // The centre of the 400×300 window is blue, so the new set-up shows the new picture.
    EXPECT_TRUE(Near(Desktop::instance().pixel(200, 150), Shown(ToYuv(0, 0, 255)), 3));

    // Stop is sent: it has arrived when Stop returns.
    renderer->Stop();
    EXPECT_TRUE(recorder_.has(WM_VIDEO_STOP));
    EXPECT_EQ(Drain(hwnd), (std::vector<Message>{{WM_VIDEO_STOP, 0, 0}}));
    // The stopped renderer keeps its size; a new renderer starts a stream with 0x465 again.
    ASSERT_EQ(DrawWithStats(cif.View(), renderer.get(), 9000, true, false), 0u);
    EXPECT_TRUE(Drain(hwnd).empty());
    renderer = std::make_unique<CRenderDDraw>(hwnd);
    ASSERT_EQ(DrawWithStats(cif.View(), renderer.get(), 0, true, false), 0u);
    EXPECT_EQ(Drain(hwnd), (std::vector<Message>{{WM_VIDEO_FIRST_PICTURE, 0, 0}, {WM_VIDEO_SIZE, 0x01200160, 0}}));
}

TEST_F(RenderTest, FrameRateReportCountsThePictureThatOpensTheSecond) {
    CRenderRoot::SetClockForTests(FakeSeconds);
    const Picture small = Flat(16, 16, ToYuv(128, 128, 128));
    const struct {
        int64_t startMs;  // within a second
        int pictures;     // 40 ms apart
        std::vector<uintptr_t> reports;
    } cases[] = {
        {0, 101, {26, 25, 25, 25}},  // the first picture opens its second and is counted there too
        {500, 100, {14, 25, 25, 25}},
        {980, 60, {2, 25, 25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("start at " + std::to_string(c.startMs) + " ms");
        HWND hwnd = MakeWindow({0, 0, 64, 64});
        CRenderDDraw renderer(hwnd);
        for (int i = 0; i < c.pictures; ++i) {
            // Fake time starts at 10⁹ ms, so each case's pictures run from a whole second plus
            // startMs, 40 ms apart.
            g_fakeMs = 1'000'000'000 + c.startMs + 40 * i;
            ASSERT_EQ(DrawWithStats(small.View(), &renderer, 0, true, false), 0u);
        }
        std::vector<uintptr_t> reports;
        for (const Message& m : Drain(hwnd)) {
            if (m.message == WM_VIDEO_FRAME_RATE) {
                reports.push_back(m.wParam);
                EXPECT_EQ(m.lParam, 0);
            }
        }
        EXPECT_EQ(reports, c.reports);
        DestroyWindow(hwnd);
    }
}

// Runs on the real clock. The loop ends after four reports or 150 pictures, about 6 s. The first
// report is not checked, because it covers a partial second and counts its opening picture twice.
TEST_F(RenderTest, TwentyFivePicturesASecondOnTheRealClock) {
    HWND hwnd = MakeWindow({0, 0, 64, 64});
    CRenderDDraw renderer(hwnd);
    const Picture small = Flat(16, 16, ToYuv(128, 128, 128));
    // Paced by absolute deadlines so that late wake-ups do not add up; three
    // reports after the first are enough, and 6 s bounds the run.
    const auto start = std::chrono::steady_clock::now();
    int reports = 0;
    std::vector<uintptr_t> counts;
    for (int i = 0; i < 150 && reports < 4; ++i) {
        // Sleeping until absolute deadlines keeps late wake-ups from adding up across pictures.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
        ASSERT_EQ(DrawWithStats(small.View(), &renderer, 0, true, false), 0u);
        reports = int(Count(WM_VIDEO_FRAME_RATE));
    }
    for (const Message& m : Drain(hwnd)) {
        if (m.message == WM_VIDEO_FRAME_RATE) counts.push_back(m.wParam);
    }
    ASSERT_GE(counts.size(), 3u);
    for (size_t i = 1; i < counts.size(); ++i) {
        // A wake-up that lands just across a second moves one picture to the next report.
        EXPECT_GE(counts[i], 24u) << "report " << i;
        EXPECT_LE(counts[i], 26u) << "report " << i;
    }
}

TEST_F(RenderTest, NotificationIsSentAndPlayTimePosted) {
    HWND hwnd = MakeWindow({0, 0, 64, 64});
    CRenderDDraw renderer(hwnd);
    int payload = 0;
    // SendNotify returns the procedure's answer of 77. The message carries 21 and the payload's
    // address unchanged.
    EXPECT_EQ(renderer.SendNotify(21, &payload), 77);
    EXPECT_TRUE(renderer.PostPlayTime(0, 1700000000));
    // 3·2³² + 5 arrives as 5, because only the low 32 bits are posted.
    EXPECT_TRUE(renderer.PostPlayTime(1, (int64_t(3) << 32) + 5));  // low 32 bits only
    EXPECT_EQ(Drain(hwnd), (std::vector<Message>{{WM_VIDEO_NOTIFY, 21, intptr_t(&payload)},
                                                 {WM_VIDEO_PLAY_TIME, 0, 1700000000},
                                                 {WM_VIDEO_PLAY_TIME, 1, 5}}));
}

// ---- recording mark

struct Box {
    // Starts inverted, so the first red pixel sets all four edges. Right and bottom are exclusive.
    int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    int count = 0;
    int exact = 0;
};

Box RedPixels(const std::vector<Pixel>& pixels, int w) {
    Box b;
    for (size_t i = 0; i < pixels.size(); ++i) {
        const Pixel p = pixels[i];
        // A pixel counts as red with red at least 100 and green and blue at most 40, which admits
        // the letter's blended edges. exact counts the pure RGB(220, 0, 0) core.
        if (RedOf(p) < 100 || GreenOf(p) > 40 || BlueOf(p) > 40) continue;
        const int x = int(i % size_t(w)), y = int(i / size_t(w));
        b.left = std::min(b.left, x);
        b.top = std::min(b.top, y);
        b.right = std::max(b.right, x + 1);
        b.bottom = std::max(b.bottom, y + 1);
        ++b.count;
        b.exact += p == RGB(220, 0, 0);
    }
    return b;
}

// A 16-pixel bold font. The tests take 16 as the height of the mark's text box.
FontSpec MarkFont() {
    FontSpec f;
    f.face = "Arial";
    f.pixelHeight = 16;
    f.bold = true;
    return f;
}

TEST_F(RenderTest, RecordingMarkSitsAtTheConfiguredCorner) {
    const int W = 352, H = 288;
    // The width of the letter in this font. Four pixels or less means no usable font, and the test
    // stops.
    const int tw = MeasureText("R", MarkFont());
    const int th = 16;
    ASSERT_GT(tw, 4) << "no font for the mark";
    const struct {
        int corner, mx, my;
        int x, y;  // where the text's box starts
    } cases[] = {
        {1, 10, 10, 10, 10},
        {2, 10, 10, W - 10 - tw, 10},
        {3, 10, 10, 10, H - 10 - th},
        {4, 10, 10, W - 10 - tw, H - 10 - th},
        {4, 25, 5, W - 25 - tw, H - 5 - th},
        {9, 30, 40, 30, 40},           // an unknown corner counts as top left
        {2, -5, -7, W - tw, 0},        // negative margins count as 0
    };
    const Picture black = Flat(W, H, ToYuv(0, 0, 0));
    // Each case resets the mark position, because the first mark drawn fixes it for later
    // pictures.
    for (uint8_t drawFormat : {uint8_t(4), uint8_t(1)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("format " + std::to_string(drawFormat) + ", corner " + std::to_string(c.corner) +
                         ", margins " + std::to_string(c.mx) + ", " + std::to_string(c.my));
            Configure(drawFormat, 1, c.corner, c.mx, c.my);
            CDDrawDisplay::ResetMarkPositionForTests();
            HWND hwnd = MakeWindow({50, 60, 50 + W, 60 + H});
            CRenderDDraw renderer(hwnd);
            ASSERT_EQ(DrawWithStats(black.View(), &renderer, 0, true, true), 0u);
            int x = -1, y = -1;
            ASSERT_TRUE(CDDrawDisplay::GetMarkPosition(&x, &y));
            EXPECT_EQ(x, c.x);
            EXPECT_EQ(y, c.y);

            // The letter as the font draws it at that place, pixel for pixel.
            Bitmap expected(W, H, Shown(ToYuv(0, 0, 0)));
            DrawText(expected.view(), c.x, c.y, "R", MarkFont(), RGB(220, 0, 0));
            const std::vector<Pixel> shown = Read(hwnd);
            int differing = 0;
            for (size_t i = 0; i < shown.size(); ++i) differing += !Near(shown[i], expected.data()[i], 2);
            EXPECT_EQ(differing, 0);
            const Box box = RedPixels(shown, W);
            EXPECT_GT(box.count, 20);
            EXPECT_GT(box.exact, 10) << "the core of the letter is red 220";
            EXPECT_GE(box.left, c.x);
            EXPECT_LE(box.right, c.x + tw);
            EXPECT_GE(box.top, c.y);
            EXPECT_LE(box.bottom, c.y + th);
            DestroyWindow(hwnd);
        }
    }
}

// A mark appears only with switch value 1, the recording flag on that draw and a surface path.
// Switch 2, no flag and GDI each give none.
TEST_F(RenderTest, MarkOnlyWithTheSwitchTheFlagAndASurface) {
    const Picture black = Flat(352, 288, ToYuv(0, 0, 0));
    const struct {
        const char* name;
        DisplayConfig config;
        int32_t showR;
        bool recording;
        bool marked;
    } cases[] = {
        {"surface, switch on, recording", DisplayConfig{}, 1, true, true},
        {"switch off", DisplayConfig{}, 0, true, false},
        {"switch 2", DisplayConfig{}, 2, true, false},
        {"not recording", DisplayConfig{}, 1, false, false},
        {"GDI", NoHardware(), 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetDisplayConfig(c.config);
        Configure(4, c.showR, 1, 10, 10);
        HWND hwnd = MakeWindow({0, 0, 352, 288});
        CRenderDDraw renderer(hwnd);
        ASSERT_EQ(DrawWithStats(black.View(), &renderer, 0, true, c.recording), 0u);
        EXPECT_EQ(RedPixels(Read(hwnd), 352).count > 0, c.marked);
        // The flag of each draw counts: the next picture without it has no mark.
        ASSERT_EQ(DrawWithStats(black.View(), &renderer, 0, true, false), 0u);
        EXPECT_EQ(RedPixels(Read(hwnd), 352).count, 0);
        DestroyWindow(hwnd);
    }
}

// The first mark, on a 352×288 picture at corner 4 with margins 10, lands at (352 − 10 − tw, 262).
// A later 704×576 picture with corner 1 and margins 50 still draws the mark there.
TEST_F(RenderTest, MarkPositionIsFixedByTheFirstMarkOfTheProcess) {
    Configure(4, 1, 4, 10, 10);
    const int tw = MeasureText("R", MarkFont());
    HWND hwnd = MakeWindow({0, 0, 704, 576});
    CRenderDDraw renderer(hwnd);
    const Picture cif = Flat(352, 288, ToYuv(0, 0, 0));
    const Picture d1 = Flat(704, 576, ToYuv(0, 0, 0));
    ASSERT_EQ(DrawWithStats(cif.View(), &renderer, 0, true, true), 0u);
    // Later pictures use that place whatever their size and the settings say.
    Configure(4, 1, 1, 50, 50);
    ASSERT_EQ(DrawWithStats(d1.View(), &renderer, 0, true, true), 0u);
    int x = 0, y = 0;
    ASSERT_TRUE(CDDrawDisplay::GetMarkPosition(&x, &y));
    EXPECT_EQ(x, 352 - 10 - tw);
    EXPECT_EQ(y, 288 - 10 - 16);
    const Box box = RedPixels(Read(hwnd), 704);
    EXPECT_GT(box.count, 20);
    EXPECT_GE(box.left, x);
    EXPECT_LE(box.bottom, y + 16);
}

// ---- surfaces lost and released

TEST_F(RenderTest, LostSurfacesAreRestoredAndThatPictureSkipped) {
    const Picture red = Flat(352, 288, ToYuv(255, 0, 0));
    const Picture blue = Flat(352, 288, ToYuv(0, 0, 255));
    // The three surface paths, the ones that have surfaces to lose.
    for (const PathCase& path : {kPaths[0], kPaths[1], kPaths[2]}) {
        SCOPED_TRACE(path.name);
        SetDisplayConfig(path.config);
        Configure(path.drawFormat, 1, 1, 10, 10);
        HWND hwnd = MakeWindow({0, 0, 352, 288});
        CRenderDDraw renderer(hwnd);
        ASSERT_EQ(DrawWithStats(red.View(), &renderer, 0, true, false), 0u);
        ASSERT_TRUE(Near(Desktop::instance().pixel(100, 100), Shown(ToYuv(255, 0, 0)), 3));

        const uint64_t restores = GetDisplayCounts().restores;
        // The next draw after the loss restores once and drops its own picture, so red stays. The
        // draw after that shows blue and the mark again.
        LoseAllDisplaySurfaces();
        ASSERT_EQ(DrawWithStats(blue.View(), &renderer, 0, true, false), 0u);
        EXPECT_EQ(GetDisplayCounts().restores, restores + 1);
        EXPECT_TRUE(Near(Desktop::instance().pixel(100, 100), Shown(ToYuv(255, 0, 0)), 3))
            << "the picture of the lost lock is dropped";
        ASSERT_EQ(DrawWithStats(blue.View(), &renderer, 0, true, true), 0u);
        EXPECT_TRUE(Near(Desktop::instance().pixel(100, 100), Shown(ToYuv(0, 0, 255)), 3));
        EXPECT_GT(RedPixels(Read(hwnd), 352).count, 0) << "the mark surface was restored too";
        DestroyWindow(hwnd);
    }
}

TEST_F(RenderTest, StopSendsItsMessageAndReleasesEverything) {
    const Picture bars = ColourBars(352, 288);
    for (const PathCase& path : {kPaths[0], kPaths[3]}) {
        SCOPED_TRACE(path.name);
        SetDisplayConfig(path.config);
        Configure(path.drawFormat, 0, 1, 10, 10);
        const DisplayCounts before = GetDisplayCounts();
        HWND hwnd = MakeWindow({200, 100, 600, 400});
        auto renderer = std::make_unique<CRenderDDraw>(hwnd);
        ASSERT_EQ(DrawWithStats(bars.View(), renderer.get(), 0, true, false), 0u);
        // Surface paths hold one device, three surfaces and one clipper. GDI holds none of these
        // and a GDI bitmap instead.
        const bool surfaces = path.mode != CDDrawDisplay::kModeGdi;
        const DisplayCounts drawing = GetDisplayCounts();
        EXPECT_EQ(drawing.devices, before.devices + (surfaces ? 1 : 0));
        EXPECT_EQ(drawing.surfaces, before.surfaces + (surfaces ? 3 : 0));  // primary, picture, mark
        EXPECT_EQ(drawing.clippers, before.clippers + (surfaces ? 1 : 0));
        EXPECT_EQ(renderer->GetDisplay()->HasGdiBitmap(), !surfaces);

        // Stop brings every count back to its earlier value. The display object remains but is no
        // longer initialised and holds no bitmap.
        renderer->Stop();
        EXPECT_TRUE(recorder_.has(WM_VIDEO_STOP));
        const DisplayCounts after = GetDisplayCounts();
        EXPECT_EQ(after.devices, before.devices);
        EXPECT_EQ(after.surfaces, before.surfaces);
        EXPECT_EQ(after.clippers, before.clippers);
        ASSERT_NE(renderer->GetDisplay(), nullptr) << "the display object stays";
        EXPECT_FALSE(renderer->GetDisplay()->HasGdiBitmap());
        EXPECT_FALSE(renderer->GetDisplay()->IsInitialised());
        Desktop& d = Desktop::instance();
        // The surface path blacks out the window (and only the window) as it lets go.
        const Pixel expectInside = surfaces ? RGB(0, 0, 0) : Shown(BarColours()[0]);
        EXPECT_TRUE(Near(d.pixel(201, 101), expectInside, 3));
        EXPECT_EQ(d.pixel(199, 101), kBackground);
        // Pictures after the stop draw nothing.
        const Picture red = Flat(352, 288, ToYuv(255, 0, 0));
        EXPECT_EQ(renderer->Draw(red.View()), 0u);
        EXPECT_TRUE(Near(d.pixel(201, 101), expectInside, 3));

        // Deleting a renderer without Stop releases as well, and sends nothing.
        recorder_.clear();
        // A second renderer on the same window, destroyed without Stop, also returns the surface
        // count to before and sends no stop message.
        auto second = std::make_unique<CRenderDDraw>(hwnd);
        ASSERT_EQ(DrawWithStats(bars.View(), second.get(), 0, true, false), 0u);
        second.reset();
        EXPECT_EQ(GetDisplayCounts().surfaces, before.surfaces);
        EXPECT_FALSE(recorder_.has(WM_VIDEO_STOP));
        DestroyWindow(hwnd);
    }
}

TEST_F(RenderTest, CodesAndDebugLinesOfTheSetUp) {
    HWND hwnd = MakeWindow({0, 0, 64, 64});
    CRenderDDraw renderer(hwnd);
    const Picture small = Flat(16, 16, ToYuv(0, 255, 0));
    // A direct Draw before any set-up returns this code.
    EXPECT_EQ(renderer.Draw(small.View()), 0x80F00007u) << "no display before the first set-up";

    // A minimal subclass whose Draw does nothing, used to call the base InitDisplay on its own.
    // That call returns 0x80F0000E here.
    struct Bare : CRenderRoot {
        using CRenderRoot::CRenderRoot;
        uint32_t Draw(const RenderPicture&) override { return 0; }
    } bare(hwnd);
    EXPECT_EQ(bare.InitDisplay(hwnd, 16, 16), 0x80F0000Eu);
    // A missing renderer and a picture with no data both return 0x80060000.
    EXPECT_EQ(DrawWithStats(small.View(), nullptr, 0, true, false), 0x80060000u);
    RenderPicture empty = small.View();
    empty.pData = nullptr;
    EXPECT_EQ(DrawWithStats(empty, &renderer, 0, true, false), 0x80060000u);

    {
        DebugCapture capture;
        SetDisplayConfig(NoHardware());
        EXPECT_EQ(renderer.InitDisplay(hwnd, 16, 16), 0u);
        EXPECT_TRUE(capture.contains("init gdi success, this channel will use the gdi show picture.\n"));
    }
    {
        // A picture too big for any bitmap: the set-up fails and pictures are not shown.
        DebugCapture capture;
        // A 9000-wide set-up fails, writes its debug line and leaves the display uninitialised.
        EXPECT_EQ(renderer.InitDisplay(hwnd, 9000, 16), 0x80FF0000u);
        EXPECT_TRUE(capture.contains(
            "init gdi for display picture failed, so the channel will cannot opened success.\n"));
        EXPECT_FALSE(renderer.GetDisplay()->IsInitialised());
    }
    {
        DebugCapture capture;
        SetDisplayConfig(DisplayConfig{});
        // With the default config back, the set-up picks YV12 and writes no line mentioning gdi.
        EXPECT_EQ(renderer.InitDisplay(hwnd, 16, 16), 0u);
        EXPECT_FALSE(capture.contains("gdi"));
        EXPECT_EQ(renderer.GetDisplay()->GetMode(), CDDrawDisplay::kModeYv12);
    }
    // A renderer without a window draws nothing and blacks out nothing when it stops.
    {
        CRenderDDraw windowless(nullptr);
        // Gives this thread a message queue, so PeekMessage can show that nothing posted for the
        // missing window reached it.
        EnsureMessageQueue();
        ASSERT_EQ(DrawWithStats(small.View(), &windowless, 0, true, false), 0u);
        EXPECT_FALSE(windowless.PostPlayTime(0, 5));
        MSG msg;
        EXPECT_FALSE(PeekMessage(&msg, true)) << "a message for no window reached the drawing thread: "
                                              << std::hex << msg.message;
        // Stop without a window leaves both sampled desktop pixels as background.
        windowless.Stop();
        EXPECT_EQ(Desktop::instance().pixel(700, 500), kBackground);
        EXPECT_EQ(Desktop::instance().pixel(5, 5), kBackground);
    }
    // A picture whose size is not the set-up size is not copied into the surface.
    const Picture bigger = Flat(32, 32, ToYuv(255, 0, 0));
    // A 32×32 picture after the 16×16 set-up still returns 0, but the window does not turn red.
    EXPECT_EQ(renderer.Draw(bigger.View()), 0u);
    EXPECT_FALSE(Near(Desktop::instance().pixel(5, 5), Shown(ToYuv(255, 0, 0)), 3));
}

}  // namespace
