// The window manager's windows as a user sees them: where they lie inside the
// video parent, which ones requests get, what a click does, and the pixels of
// their top bars on the virtual desktop.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Surface.h"
#include "platform/Window.h"
#include "testsupport/Wait.h"
#include "wndgrid.h"

using namespace platform;

namespace {

// Kept as unsigned values because the exported functions return the codes cast to int32_t; tests
// cast results back before comparing.
constexpr uint32_t kBadHandle = WGM_E_BADHANDLE;
constexpr uint32_t kBadParam = WGM_E_BADPARAM;
constexpr uint32_t kNoWindow = WGM_E_NOWINDOW;
// Documented in docs/PLATFORM.md, "Video window area".
constexpr Pixel kSelectedFrame = RGB(0, 200, 0);
constexpr Pixel kSoundMark = RGB(255, 200, 0);
constexpr Pixel kRecordingMark = RGB(230, 0, 0);
// Highest bar height in pixels; a bar is the lesser of this and a quarter of its cell's inner
// height.
constexpr int kMaxBar = 18;

// Records every event a grid delivers, copying the text, and can run onEvent inside the callback
// so tests can call back into the manager from there.
class RecordingGroup : public CCallbackInterface {
public:
    struct Seen {
        int32_t cmd;
        int32_t transNo;
        std::string text;
        int32_t textLen;
        int32_t groupId;
        int32_t serverId;
        int32_t source;
        int32_t replyKind;
    };
    uint32_t Event(videosdk_cmd_info* info) override {
        events.push_back({info->nCmd, info->nTransNo, info->pText ? info->pText : "", info->nTextLen,
                          info->nGroupId, info->nServerId, info->nSource, info->nReplyKind});
        if (onEvent) {
            onEvent(*info);
        }
        return 0;
    }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
    std::vector<Seen> events;
    std::function<void(const videosdk_cmd_info&)> onEvent;
};

// Window handles travel as int32_t; widening through uintptr_t turns them back into HWND values.
HWND AsWindow(int32_t value) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(value)); }

// Fails the current test, showing the text, when the text is not JSON.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, nullptr)) << text;
    return v;
}

// A setting text that asks only for a layout code.
std::string LayoutText(int code) {
    return "{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"VIDEOWINDOW\":" + std::to_string(code) + "}}";
}

// The value is pasted unquoted and unchecked, so tests can pass strings, fractions and
// out-of-range numbers.
std::string ColourText(const std::string& value) {
    return "{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"COLORS\":[{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":" + value +
           "}]}}";
}

// The documented shape of every layout: a grid and the cells each window spans.
struct Span {
    // Top-left cell and extent, in grid cells.
    int col, row, cols, rows;
};
struct Shape {
    int code;
    int columns;
    int rows;
    std::vector<Span> spans;  // empty: every cell of the grid in reading order
};

// E.g. 2001 is a 3 by 2 grid whose first window covers the left 2 by 2 cells, with one window in
// each right cell; 8 is a 4 by 4 grid with a 3 by 3 window and seven single cells.
const std::vector<Shape>& Shapes() {
    static const std::vector<Shape> shapes = {
        {1, 1, 1, {}},
        {2000, 2, 1, {}},
        {2001, 3, 2, {{0, 0, 2, 2}, {2, 0, 1, 1}, {2, 1, 1, 1}}},
        {4, 2, 2, {}},
        {8, 4, 4, {{0, 0, 3, 3}, {3, 0, 1, 1}, {3, 1, 1, 1}, {3, 2, 1, 1},
                   {0, 3, 1, 1}, {1, 3, 1, 1}, {2, 3, 1, 1}, {3, 3, 1, 1}}},
        {9, 3, 3, {}},
        {16, 4, 4, {}},
        {24, 6, 4, {}},
        {25, 5, 5, {}},
        {36, 6, 6, {}},
        {48, 8, 6, {}},
        {49, 7, 7, {}},
        {64, 8, 8, {}},
    };
    return shapes;
}

// Expands an empty span list row by row, e.g. layout 2000 gives {0,0,1,1} then {1,0,1,1}.
std::vector<Span> SpansOf(const Shape& s) {
    if (!s.spans.empty()) {
        return s.spans;
    }
    std::vector<Span> all;
    for (int r = 0; r < s.rows; ++r) {
        for (int c = 0; c < s.columns; ++c) {
            all.push_back({c, r, 1, 1});
        }
    }
    return all;
}

// Pixels of a mark drawn in colour over background. Anti-aliased glyph edges
// are blends, so a pixel counts when it lies on the way from the background
// to the mark's colour, at least half way, and no other colour is mixed in.
int CountMarkPixels(HWND window, Pixel colour, Pixel background) {
    // m runs from the background to the mark's colour; a is how far a pixel lies along it, off its
    // squared distance from that line. E.g. mark (230,0,0) over (40,40,40): m is (190,-40,-40),
    // and pixel (135,20,20) gives d of (95,-20,-20), a of 0.5 and off of 0, so it counts.
    const double m[3] = {double(RedOf(colour)) - RedOf(background), double(GreenOf(colour)) - GreenOf(background),
                         double(BlueOf(colour)) - BlueOf(background)};
    const double mm = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
    const Rect screen = GetWindowRect(window);
    int n = 0;
    for (int y = screen.top; y < screen.bottom; ++y) {
        for (int x = screen.left; x < screen.right; ++x) {
            const Pixel p = Desktop::instance().pixel(x, y);
            const double d[3] = {double(RedOf(p)) - RedOf(background), double(GreenOf(p)) - GreenOf(background),
                                 double(BlueOf(p)) - BlueOf(background)};
            const double a = (d[0] * m[0] + d[1] * m[1] + d[2] * m[2]) / mm;
            double off = 0;
            for (int k = 0; k < 3; ++k) {
                off += (d[k] - a * m[k]) * (d[k] - a * m[k]);
            }
            n += a >= 0.5 && off < 24.0 * 24.0;
        }
    }
    return n;
}

// client is in window coordinates and is shifted by the window's screen position; only exact
// colour matches count.
int CountPixels(HWND window, const Rect& client, Pixel colour) {
    const Rect screen = GetWindowRect(window);
    int n = 0;
    for (int y = client.top; y < client.bottom; ++y) {
        for (int x = client.left; x < client.right; ++x) {
            n += Desktop::instance().pixel(screen.left + x, screen.top + y) == colour;
        }
    }
    return n;
}

// Each test starts with a 64-window limit, sound state 0, a 400 by 300 parent at (10,20) and a
// grid for group 7 in its default layout.
class WndGrid : public ::testing::Test {
protected:
    void SetUp() override {
        OCX_BASECONFIG config{};
        config.nVideoMax = 64;
        ASSERT_EQ(WGM_SetVideoCount(&config), 0);
        ASSERT_EQ(WGM_set_sound_state(0), 0);
        WindowDesc desc;
        desc.title = "video parent";
        desc.rect = Rect{10, 20, 10 + 400, 20 + 300};
        parent_ = CreateWindow(desc);
        ASSERT_TRUE(parent_);
        handle_ = WGM_Create(parent_, 7, &group_);
        ASSERT_GT(handle_, 0);
    }
    void TearDown() override {
        // Tests that delete the grid themselves create a new one so this delete has a handle to
        // free.
        WGM_Delete(handle_);
        DestroyWindow(parent_);
    }

    // Zero entries are dropped; this relies on the buffer starting zeroed, since WGM_GetLayout
    // writes only as many handles as the layout has.
    std::vector<int32_t> Windows(int32_t* layout = nullptr) {
        int32_t w[64] = {};
        const int32_t code = WGM_GetLayout(handle_, w, 64);
        if (layout) {
            *layout = code;
        }
        std::vector<int32_t> out;
        for (int32_t v : w) {
            if (v != 0) {
                out.push_back(v);
            }
        }
        return out;
    }
    void SetLayout(int code) { ASSERT_EQ(WGM_UpdateWindow(handle_, LayoutText(code).c_str()), 0) << code; }
    // The bar is the window just above the video window.
    HWND BarOf(int32_t video) {
        const Rect r = GetWindowRect(AsWindow(video));
        // The row just above the video window is the bar's bottom row; the check fails when the
        // bar has no height and the point falls on the parent.
        HWND bar = WindowFromPoint(Point{r.left + 1, r.top - 1});
        EXPECT_NE(bar, parent_);
        return bar;
    }
    // Sent, not posted, so the click and any event it reports are done before Click returns.
    void Click(HWND w, int x, int y) { SendMessage(w, WM_LBUTTONDOWN, 0, MAKELONG(x, y)); }
    void ClickCloseBox(HWND bar) {
        const Rect c = GetClientRect(bar);
        // The close box is a square as tall as the bar at its right end; this clicks its centre.
        Click(bar, c.right - c.height() / 2, c.height() / 2);
    }
    // The SDK's request: a block of code, transaction number and 16 handles.
    uint32_t Take(int count, int32_t transNo, int32_t* block, const char* text = nullptr, bool multi = false) {
        // The header words are filled in so tests can check the grid writes only the handles that
        // start at block + 2.
        block[0] = 0xF002;
        block[1] = transNo;
        WGM_WindowRequest request{block + 2, 0, static_cast<uint8_t>(count), static_cast<uint8_t>(multi)};
        // The copy keeps the text alive through the call; nTextLen counts no terminator.
        std::string copy = text ? text : "";
        videosdk_cmd_info cmd{};
        cmd.nCmd = 0xF002;
        cmd.nTransNo = transNo;
        cmd.pText = text ? copy.data() : nullptr;
        cmd.nTextLen = static_cast<int32_t>(copy.size());
        // Group 7 and server 2 are what close reports must echo.
        cmd.nGroupId = 7;
        cmd.nServerId = 2;
        return static_cast<uint32_t>(WGM_GetAWindow(handle_, &cmd, &request));
    }
    int PositionOf(int32_t video) {
        const std::vector<int32_t> w = Windows();
        for (size_t i = 0; i < w.size(); ++i) {
            if (w[i] == video) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    HWND parent_ = nullptr;
    int32_t handle_ = -1;
    RecordingGroup group_;
};

}  // namespace

// Sizes include the fixture's size, odd sizes whose division leaves remainders, and a 37 by 23
// parent whose cells can be too small for a bar.
TEST_F(WndGrid, EveryLayoutTilesTheVideoParentAsDocumented) {
    const Rect sizes[] = {{10, 20, 410, 320}, {0, 0, 641, 481}, {0, 0, 1920, 1080}, {5, 5, 42, 28}};
    for (const Rect& size : sizes) {
        MoveWindow(parent_, size);
        // Null text makes the grid lay out again over the moved parent.
        ASSERT_EQ(WGM_UpdateWindow(handle_, nullptr), 0);
        const int W = size.width();
        const int H = size.height();
        for (const Shape& shape : Shapes()) {
            SCOPED_TRACE("layout " + std::to_string(shape.code) + " in " + std::to_string(W) + "x" +
                         std::to_string(H));
            SetLayout(shape.code);
            int32_t code = 0;
            const std::vector<int32_t> videos = Windows(&code);
            EXPECT_EQ(code, shape.code);
            const std::vector<Span> spans = SpansOf(shape);
            ASSERT_EQ(videos.size(), spans.size());
            long covered = 0;
            long gaps = 0;
            for (size_t p = 0; p < spans.size(); ++p) {
                const Span& s = spans[p];
                // Cell edges by integer division, e.g. 641 wide in 3 columns gives edges 0, 213,
                // 427 and 641.
                const Rect cell{W * s.col / shape.columns, H * s.row / shape.rows,
                                W * (s.col + s.cols) / shape.columns, H * (s.row + s.rows) / shape.rows};
                // A one-pixel grid line is left on the right and bottom of each cell, except at
                // the parent's edge.
                const Rect inner{cell.left, cell.top, cell.right < W ? cell.right - 1 : W,
                                 cell.bottom < H ? cell.bottom - 1 : H};
                // E.g. 300 high in 2 rows: inner height 149, so the bar is 18; in the 23-high
                // parent with 7 rows a cell may be 3 high and its bar 0.
                const int bar = std::min(kMaxBar, inner.height() / 4);
                HWND video = AsWindow(videos[p]);
                EXPECT_EQ(GetParent(video), parent_);
                EXPECT_TRUE(IsWindowVisible(video));
                EXPECT_EQ(GetRectInParent(video), (Rect{inner.left, inner.top + bar, inner.right, inner.bottom}))
                    << "window " << p;
                // Sums the grid-line pixels, which no window covers.
                gaps += long(cell.width()) * cell.height() - long(inner.width()) * inner.height();
            }
            // Whatever is shown: inside the parent, no two overlapping, and
            // together with the grid lines exactly the parent.
            std::vector<Rect> shown;
            size_t empties = 0;
            // Bars are children too, so this checks them along with the video windows.
            for (HWND child : GetChildren(parent_)) {
                if (IsWindowVisible(child)) {
                    const Rect r = GetRectInParent(child);
                    if (r.empty()) {  // a bar too low to be drawn in a tiny cell
                        ++empties;
                        continue;
                    }
                    EXPECT_EQ(r.intersect(Rect{0, 0, W, H}), r);
                    for (const Rect& other : shown) {
                        EXPECT_TRUE(r.intersect(other).empty());
                    }
                    shown.push_back(r);
                    covered += long(r.width()) * r.height();
                }
            }
            EXPECT_EQ(shown.size() + empties, 2 * spans.size()) << "a bar and a video window per position";
            // With no overlaps, covered area plus grid lines equal to the parent's area means
            // every pixel is accounted for once.
            EXPECT_EQ(covered + gaps, long(W) * H);
        }
    }
}

TEST_F(WndGrid, BarsSitAboveTheirVideoWindows) {
    SetLayout(9);
    for (int32_t v : Windows()) {
        const Rect video = GetWindowRect(AsWindow(v));
        const Rect bar = GetWindowRect(BarOf(v));
        EXPECT_EQ(bar.bottom, video.top);
        EXPECT_EQ(bar.left, video.left);
        EXPECT_EQ(bar.right, video.right);
        // The bar's share of the inner cell height, capped at kMaxBar.
        EXPECT_EQ(bar.height(), std::min(kMaxBar, (bar.height() + video.height()) / 4));
    }
}

TEST_F(WndGrid, LayoutsAboveTheWindowCountAreRefused) {
    OCX_BASECONFIG config{};
    config.nVideoMax = 16;
    // With a limit of 16, layouts needing 24, 25 or 64 windows are refused and the last accepted
    // layout, 9, stays.
    ASSERT_EQ(WGM_SetVideoCount(&config), 0);
    const struct {
        int code;
        uint32_t result;
    } cases[] = {{1, 0}, {2000, 0}, {2001, 0}, {8, 0}, {16, 0}, {24, kBadParam}, {25, kBadParam}, {64, kBadParam},
                 {9, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(WGM_UpdateWindow(handle_, LayoutText(c.code).c_str())), c.result) << c.code;
    }
    int32_t layout = 0;
    EXPECT_EQ(Windows(&layout).size(), 9u);
    EXPECT_EQ(layout, 9);
    // Counts outside 1..64 are refused and the limit of 16 stays, which the last check shows.
    for (int bad : {0, 65, 100}) {
        config.nVideoMax = bad;
        EXPECT_EQ(static_cast<uint32_t>(WGM_SetVideoCount(&config)), kBadParam) << bad;
    }
    EXPECT_EQ(static_cast<uint32_t>(WGM_UpdateWindow(handle_, LayoutText(25).c_str())), kBadParam)
        << "a refused count leaves the old one";
}

// A take searches for free windows from the selected position onward in layout order, wrapping to
// the start, and a request that cannot be met in full takes nothing.
TEST_F(WndGrid, RequestsGetFreeWindowsFromTheSelectedOneOn) {
    SetLayout(9);
    const std::vector<int32_t> w = Windows();
    ASSERT_EQ(w.size(), 9u);
    enum Kind { kTake, kSelect, kFree };
    const struct {
        Kind kind;
        int arg;                  // windows wanted / position
        uint32_t result;
        std::vector<int> positions;  // what a take gets
    } steps[] = {
        {kTake, 1, 0, {0}},
        {kTake, 3, 0, {1, 2, 3}},
        {kSelect, 6, 0, {}},
        {kTake, 2, 0, {6, 7}},
        {kTake, 2, 0, {8, 4}},  // wraps around to the start
        {kTake, 2, kNoWindow, {}},  // one free window is not two
        {kFree, 2, 0, {}},
        {kTake, 2, 0, {2, 5}},
        {kTake, 1, kNoWindow, {}},
        {kFree, 7, 0, {}},
        {kFree, 0, 0, {}},
        {kTake, 16, kNoWindow, {}},  // more than the layout shows
        {kTake, 2, 0, {7, 0}},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        if (s.kind == kSelect) {
            // Selects position 6 without taking anything, so later searches start there.
            Click(AsWindow(w[static_cast<size_t>(s.arg)]), 5, 5);
            continue;
        }
        if (s.kind == kFree) {
            EXPECT_EQ(static_cast<uint32_t>(WGM_FreeAWindow(handle_, w[static_cast<size_t>(s.arg)])), s.result);
            continue;
        }
        int32_t block[18] = {};
        // Multi-window requests set the flag; the transaction number differs per step so header
        // checks catch any overwrite.
        EXPECT_EQ(Take(s.arg, 100 + n, block, nullptr, s.arg > 1), s.result);
        EXPECT_EQ(block[0], 0xF002);
        EXPECT_EQ(block[1], 100 + n);
        // Unused handle slots, and all slots of a failed take, stay 0.
        for (size_t k = 0; k < 16; ++k) {
            if (k < s.positions.size()) {
                EXPECT_EQ(block[2 + k], w[static_cast<size_t>(s.positions[k])]) << "handle " << k;
            } else {
                EXPECT_EQ(block[2 + k], 0) << "handle " << k << " is not written";
            }
        }
    }
}

TEST_F(WndGrid, FreedWindowsLoseTheirStreamAndServeAgain) {
    const std::vector<int32_t> w = Windows();
    ASSERT_EQ(w.size(), 4u);
    int32_t block[18] = {};
    ASSERT_EQ(Take(1, 5, block, "{\"VEHICLEID\":77,\"CHANNEL\":1}"), 0u);
    ASSERT_EQ(block[2], w[0]);
    HWND bar = BarOf(w[0]);
    // The right-hand square of the bar, rows 2 to 15, where the close box is drawn.
    const Rect box{GetClientRect(bar).right - GetClientRect(bar).height(), 2, GetClientRect(bar).right, 16};
    const Pixel white = RGB(255, 255, 255);
    EXPECT_GT(CountPixels(bar, box, white), 0) << "a window with a stream has a close box";
    ASSERT_EQ(WGM_ControlByCmd(handle_, w[0], 2, 1), 0);
    // Marks are measured against a dark grey background.
    EXPECT_GT(CountMarkPixels(bar, kRecordingMark, RGB(40, 40, 40)), 0);
    // The stream's picture is on the video window until the window is freed.
    WindowFillRect(AsWindow(w[0]), GetClientRect(AsWindow(w[0])), RGB(9, 99, 199));

    EXPECT_EQ(WGM_FreeAWindow(handle_, w[0]), 0);
    EXPECT_EQ(CountPixels(bar, box, white), 0);
    EXPECT_EQ(CountMarkPixels(bar, kRecordingMark, RGB(40, 40, 40)), 0);
    EXPECT_EQ(CountPixels(AsWindow(w[0]), GetClientRect(AsWindow(w[0])), RGB(9, 99, 199)), 0);
    EXPECT_EQ(WGM_FreeAWindow(handle_, w[0]), 0) << "freeing a free window changes nothing";

    // Handles that are no window of this manager free nothing.
    WindowDesc other;
    other.rect = Rect{500, 20, 700, 220};
    HWND otherParent = CreateWindow(other);
    RecordingGroup otherGroup;
    const int32_t otherHandle = WGM_Create(otherParent, 8, &otherGroup);
    ASSERT_GT(otherHandle, 0);
    int32_t otherWindows[4] = {};
    ASSERT_EQ(WGM_GetLayout(otherHandle, otherWindows, 4), 4);
    // Zero, negative, never-issued and another grid's window are all refused.
    for (int32_t bad : {0, -1, 99999, otherWindows[0]}) {
        EXPECT_EQ(static_cast<uint32_t>(WGM_FreeAWindow(handle_, bad)), kBadHandle) << bad;
    }
    // A window of this grid is still refused through the other grid's handle.
    EXPECT_EQ(static_cast<uint32_t>(WGM_FreeAWindow(otherHandle, w[1])), kBadHandle);
    for (int k = 0; k < 4; ++k) {
        // Exactly four single takes succeed, so the freed window counts as free again.
        ASSERT_EQ(Take(1, 10 + k, block), 0u) << "all four windows serve again";
    }
    EXPECT_EQ(Take(1, 20, block), kNoWindow);
    WGM_Delete(otherHandle);
    DestroyWindow(otherParent);
}

TEST_F(WndGrid, AClickSelectsAWindowAndReportsTheChange) {
    const std::vector<int32_t> w = Windows();
    ASSERT_EQ(w.size(), 4u);
    // The first window is selected when the grid is created.
    EXPECT_EQ(WGM_GetSelected(handle_), w[0]);
    auto frame = [&](int32_t v) { return CountPixels(BarOf(v), GetClientRect(BarOf(v)), kSelectedFrame); };
    EXPECT_GT(frame(w[0]), 0);
    EXPECT_EQ(frame(w[2]), 0);

    Click(AsWindow(w[2]), 30, 30);
    ASSERT_EQ(group_.events.size(), 1u);
    const auto& e = group_.events[0];
    EXPECT_EQ(e.cmd, 0x100008);
    EXPECT_EQ(e.transNo, 0);
    EXPECT_EQ(e.groupId, 7);
    EXPECT_EQ(e.source, 3);
    EXPECT_EQ(e.replyKind, 3);
    // The handle is printed as unsigned and the text ends with a newline, which textLen includes.
    EXPECT_EQ(e.text, "{\"VIDEOWINSELCHANGE\":{\"VIDEOWHANDLE\":" + std::to_string(uint32_t(w[2])) + "}}\n");
    EXPECT_EQ(e.textLen, static_cast<int32_t>(e.text.size()));
    EXPECT_EQ(WGM_GetSelected(handle_), w[2]);
    EXPECT_EQ(frame(w[0]), 0);
    EXPECT_GT(frame(w[2]), 0);

    Click(AsWindow(w[2]), 1, 1);
    EXPECT_EQ(group_.events.size(), 1u) << "the same window again is no change";
    // A click on a bar selects too; the close box of a window without a stream is just bar.
    ClickCloseBox(BarOf(w[3]));
    ASSERT_EQ(group_.events.size(), 2u);
    EXPECT_EQ(group_.events[1].cmd, 0x100008);
    EXPECT_EQ(Parse(group_.events[1].text)["VIDEOWINSELCHANGE"]["VIDEOWHANDLE"].asUInt(), uint32_t(w[3]));
}

// The close report takes its command number, server and group from the take's record and repeats
// some members of the take's text; DATATYPE is dropped.
TEST_F(WndGrid, TheCloseBoxReportsTheTaskOfTheWindow) {
    const std::vector<int32_t> w = Windows();
    int32_t block[18] = {};
    ASSERT_EQ(Take(1, 4321, block,
                   "{\"CHANNEL\":2,\"DEVICEID\":\"D-9\",\"VEHICLEID\":1001,\"VEHICLELICENSE\":\"B12345\","
                   "\"DATATYPE\":0}"),
              0u);
    ASSERT_EQ(block[2], w[0]);
    ClickCloseBox(BarOf(w[0]));
    ASSERT_EQ(group_.events.size(), 1u);
    const auto& e = group_.events[0];
    EXPECT_EQ(e.cmd, 0x100007);
    EXPECT_EQ(e.transNo, 4321);
    EXPECT_EQ(e.serverId, 2);
    EXPECT_EQ(e.groupId, 7);
    EXPECT_EQ(e.source, 3);
    EXPECT_EQ(e.replyKind, 3);
    const Json::Value v = Parse(e.text);
    EXPECT_EQ(v["CMDTYPE"].asString(), "CLOSERVIDEO");
    const Json::Value& c = v["CLOSERVIDEO"];
    EXPECT_EQ(c["CHANNEL"].asInt(), 2);
    EXPECT_EQ(c["DEVICEID"].asString(), "D-9");
    EXPECT_EQ(c["VEHICLEID"].asInt(), 1001);
    EXPECT_EQ(c["TRANSNO"].asInt(), 4321);
    EXPECT_EQ(c["VIDEOWHANDLE"].asUInt(), uint32_t(w[0]));
    EXPECT_FALSE(c.isMember("DATATYPE"));
    // The window stays the task's until the task frees it.
    ASSERT_EQ(Take(1, 1, block), 0u);
    EXPECT_NE(block[2], w[0]);

    // A host that stops the task from inside the event frees the window there.
    group_.onEvent = [&](const videosdk_cmd_info& info) {
        if (info.nCmd == 0x100007) {
            EXPECT_EQ(WGM_FreeAWindow(handle_, w[0]), 0);
        }
    };
    ClickCloseBox(BarOf(w[0]));
    ASSERT_EQ(group_.events.size(), 2u);
    ASSERT_EQ(Take(1, 2, block), 0u);
    // The window freed inside the callback is the first free one found again.
    EXPECT_EQ(block[2], w[0]) << "freed by the host's callback";

    // Even one that deletes the whole manager there.
    group_.onEvent = [&](const videosdk_cmd_info&) { EXPECT_EQ(WGM_Delete(handle_), 0); };
    ClickCloseBox(BarOf(w[0]));
    EXPECT_FALSE(IsWindow(AsWindow(w[0])));
    EXPECT_EQ(static_cast<uint32_t>(WGM_FreeAWindow(handle_, w[0])), kBadHandle);
    group_.onEvent = nullptr;
    // Recreated so TearDown has a grid to delete.
    handle_ = WGM_Create(parent_, 7, &group_);  // for TearDown
}

TEST_F(WndGrid, FewerWindowsKeepStreamsAndCloseWhatDoesNotFit) {
    SetLayout(9);
    const std::vector<int32_t> w = Windows();
    int32_t block[18] = {};
    // a ends up at position 4; selecting position 7 then makes the two-window take get positions 7
    // and 8.
    Click(AsWindow(w[4]), 5, 5);
    ASSERT_EQ(Take(1, 11, block), 0u);
    const int32_t a = block[2];
    Click(AsWindow(w[7]), 5, 5);
    ASSERT_EQ(Take(2, 12, block, "{\"CHANNEL\":3}", true), 0u);
    const int32_t b1 = block[2];
    const int32_t b2 = block[3];
    ASSERT_EQ(a, w[4]);
    ASSERT_EQ(b1, w[7]);
    ASSERT_EQ(b2, w[8]);
    group_.events.clear();

    // Three streams fit into four windows: they move, nothing closes.
    SetLayout(4);
    // Used windows move to the first positions in their old order and the free window at position
    // 3 fills the rest.
    EXPECT_EQ(Windows(), (std::vector<int32_t>{a, b1, b2, w[3]})) << "streams take the first free positions";
    EXPECT_TRUE(group_.events.empty());
    for (int32_t v : {a, b1, b2}) {
        EXPECT_TRUE(IsWindowVisible(AsWindow(v)));
    }
    EXPECT_EQ(WGM_GetSelected(handle_), b1) << "the selection goes with its window";

    // One window: the first stream stays; the other task is told to close, once,
    // and the selection moves to the window that is still shown.
    SetLayout(1);
    EXPECT_EQ(Windows(), (std::vector<int32_t>{a}));
    int closes = 0;
    for (const auto& e : group_.events) {
        if (e.cmd == 0x100007) {
            ++closes;
            EXPECT_EQ(e.transNo, 12);
            EXPECT_EQ(Parse(e.text)["CLOSERVIDEO"]["CHANNEL"].asInt(), 3);
        } else {
            EXPECT_EQ(e.cmd, 0x100008);
            EXPECT_EQ(Parse(e.text)["VIDEOWINSELCHANGE"]["VIDEOWHANDLE"].asUInt(), uint32_t(a));
        }
    }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(group_.events.size(), 2u);
    EXPECT_FALSE(IsWindowVisible(AsWindow(b1)));
    EXPECT_FALSE(IsWindowVisible(AsWindow(b2)));
    // The single shown window is used, so nothing is free.
    EXPECT_EQ(Take(1, 13, block), kNoWindow);

    // The hidden windows are the task's until it frees them, then serve again.
    EXPECT_EQ(WGM_FreeAWindow(handle_, b1), 0);
    EXPECT_EQ(WGM_FreeAWindow(handle_, b2), 0);
    SetLayout(4);
    // After both frees, the four-window layout has three free windows for one multi take.
    ASSERT_EQ(Take(3, 14, block, nullptr, true), 0u);
}

// COLORV is read as a COLORREF, 0x00BBGGRR: 0xFF0038CC gives RGB(0xCC,0x38,0x00), and each later
// case is refused, leaving that colour.
TEST_F(WndGrid, TopBarTakesTheConfiguredColour) {
    const std::vector<int32_t> w = Windows();
    HWND bar = BarOf(w[1]);  // not selected: no frame
    auto middle = [&] {
        const Rect r = GetWindowRect(bar);
        // The middle of the bar's top row, where an unselected bar has no frame.
        return Desktop::instance().pixel(r.left + r.width() / 2, r.top);
    };
    const struct {
        const char* colorv;
        Pixel expected;
    } cases[] = {
        {"255", RGB(255, 0, 0)},           // COLORREF 0x00BBGGRR
        {"65280", RGB(0, 255, 0)},
        {"16711680", RGB(0, 0, 255)},
        {"4278204620", RGB(0xCC, 0x38, 0x00)},  // 0xFF0038CC: the top byte the control sets is not read
        {"-1", RGB(0xCC, 0x38, 0x00)},     // no 32-bit colour: unchanged
        {"4294967296", RGB(0xCC, 0x38, 0x00)},
        {"1.5", RGB(0xCC, 0x38, 0x00)},
        {"\"255\"", RGB(0xCC, 0x38, 0x00)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WGM_UpdateWindow(handle_, ColourText(c.colorv).c_str()), 0) << c.colorv;
        EXPECT_EQ(middle(), c.expected) << c.colorv;
    }
    // Every bar, and the video windows stay black.
    for (int32_t v : w) {
        const Rect r = GetWindowRect(BarOf(v));
        // The colour goes to every bar, two rows down too, while the video windows stay black.
        EXPECT_EQ(Desktop::instance().pixel(r.left + r.width() / 2, r.top + 2), RGB(0xCC, 0x38, 0x00));
        const Rect video = GetWindowRect(AsWindow(v));
        EXPECT_EQ(Desktop::instance().pixel(video.left + 5, video.top + 5), RGB(0, 0, 0));
    }
    // A new layout keeps the colour.
    SetLayout(9);
    EXPECT_EQ(Desktop::instance().pixel(GetWindowRect(BarOf(Windows()[8])).left + 40,
                                        GetWindowRect(BarOf(Windows()[8])).top + 1),
              RGB(0xCC, 0x38, 0x00));
}

TEST_F(WndGrid, SoundAndRecordingMarksAreDrawnInTheBar) {
    // 8388608 is 0x800000, so bars become RGB(0,0,128), the background the marks are measured
    // against.
    ASSERT_EQ(WGM_UpdateWindow(handle_, ColourText("8388608").c_str()), 0);  // dark blue bars
    const std::vector<int32_t> w = Windows();
    int32_t block[18] = {};
    ASSERT_EQ(Take(2, 30, block, nullptr, true), 0u);
    ASSERT_EQ(block[2], w[0]);
    ASSERT_EQ(block[3], w[1]);
    auto marks = [&](int32_t v, Pixel colour) { return CountMarkPixels(BarOf(v), colour, RGB(0, 0, 128)); };

    const struct {
        int32_t window;
        int mode;
        int on;
        uint32_t result;
        // Mode 1 is the sound mark and mode 2 the recording mark; window 0 addresses the group,
        // whose sound shows on the selected window (w[0] here).
        int soundOn0, soundOn1, recordingOn1;  // which bars show which mark afterwards
    } steps[] = {
        {w[1], 2, 1, 0, 0, 0, 1},
        {w[1], 1, 1, 0, 0, 1, 1},
        {w[1], 1, 0, 0, 0, 0, 1},
        {0, 1, 1, 0, 1, 0, 1},        // the group's sound shows on the selected window
        {0, 1, 1, 0, 1, 0, 1},        // twice is still on
        {w[1], 2, 0, 0, 1, 0, 0},
        {0, 2, 1, kBadParam, 1, 0, 0},  // no group recording mark
        {w[1], 3, 1, kBadParam, 1, 0, 0},
        {w[1], 1, 2, kBadParam, 1, 0, 0},
        {12345, 2, 1, kBadHandle, 1, 0, 0},
        {0, 1, 0, 0, 0, 0, 0},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        EXPECT_EQ(static_cast<uint32_t>(WGM_ControlByCmd(handle_, s.window, s.mode, s.on)), s.result);
        EXPECT_EQ(marks(w[0], kSoundMark) > 0, s.soundOn0 == 1);
        EXPECT_EQ(marks(w[1], kSoundMark) > 0, s.soundOn1 == 1);
        EXPECT_EQ(marks(w[1], kRecordingMark) > 0, s.recordingOn1 == 1);
        EXPECT_EQ(marks(w[0], kRecordingMark), 0);
    }

    // Sound follows the selection.
    ASSERT_EQ(WGM_ControlByCmd(handle_, 0, 1, 1), 0);
    // Selecting w[1] moves the group's sound mark from w[0] to w[1].
    Click(AsWindow(w[1]), 5, 5);
    EXPECT_EQ(marks(w[0], kSoundMark), 0);
    EXPECT_GT(marks(w[1], kSoundMark), 0);
    ASSERT_EQ(WGM_ControlByCmd(handle_, 0, 1, 0), 0);

    // Without an audio output the mark cannot go on; it can always go off.
    ASSERT_EQ(WGM_set_sound_state(0x80FF0000u), 0);
    EXPECT_EQ(static_cast<uint32_t>(WGM_ControlByCmd(handle_, 0, 1, 1)), 0x80FF0000u);
    EXPECT_EQ(static_cast<uint32_t>(WGM_ControlByCmd(handle_, w[0], 1, 1)), 0x80FF0000u);
    EXPECT_EQ(marks(w[1], kSoundMark), 0);
    EXPECT_EQ(marks(w[0], kSoundMark), 0);
    EXPECT_EQ(WGM_ControlByCmd(handle_, 0, 1, 0), 0);
    EXPECT_EQ(WGM_ControlByCmd(handle_, w[1], 2, 1), 0) << "recording has nothing to do with sound";
}

// Text that is not JSON or lacks a PARAM object is refused with WGM_E_BADHANDLE; a bad value
// inside PARAM with WGM_E_BADPARAM. Either way, layout and colour stay.
TEST_F(WndGrid, BadSettingsChangeNothing) {
    ASSERT_EQ(WGM_UpdateWindow(handle_, ColourText("65280").c_str()), 0);
    // 5000 levels of nested arrays, refused without changing anything.
    const std::string deep = "{\"PARAM\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    const struct {
        std::string text;
        uint32_t result;
    } cases[] = {
        {"nonsense", kBadHandle},
        {"", kBadHandle},
        {"[1,2]", kBadHandle},
        {"{\"PARAM\":7}", kBadHandle},
        {"{\"NOPARAM\":{\"VIDEOWINDOW\":9}}", kBadHandle},
        {deep, kBadHandle},
        {LayoutText(7), kBadParam},
        {LayoutText(2002), kBadParam},
        {LayoutText(-4), kBadParam},
        {LayoutText(0), kBadParam},
        {"{\"PARAM\":{\"VIDEOWINDOW\":99999999999}}", kBadParam},
        {"{\"PARAM\":{\"VIDEOWINDOW\":\"9\"}}", kBadParam},
        {"{\"PARAM\":{\"VIDEOWINDOW\":9.5}}", kBadParam},
        {"{\"PARAM\":{\"VIDEOWINDOW\":null}}", kBadParam},
        // One bad member and nothing of the text is taken.
        {"{\"PARAM\":{\"VIDEOWINDOW\":9,\"COLORS\":{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":255}}}", kBadParam},
        {"{\"PARAM\":{\"VIDEOWINDOW\":\"x\",\"COLORS\":[{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":255}]}}",
         kBadParam},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(WGM_UpdateWindow(handle_, c.text.c_str())), c.result) << c.text.substr(0, 60);
        int32_t layout = 0;
        EXPECT_EQ(Windows(&layout).size(), 4u);
        EXPECT_EQ(layout, 4);
        const Rect r = GetWindowRect(BarOf(Windows()[1]));
        EXPECT_EQ(Desktop::instance().pixel(r.left + r.width() / 2, r.top), RGB(0, 255, 0));
    }
    // Members the manager does not know are no fault.
    EXPECT_EQ(WGM_UpdateWindow(handle_, "{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"OTHER\":[1]}}"), 0);
}

TEST_F(WndGrid, BadArgumentsAreRefused) {
    int32_t block[18] = {};
    // Counts 0 and 17 are outside 1..16.
    EXPECT_EQ(Take(0, 1, block), kBadParam);
    EXPECT_EQ(Take(17, 1, block), kBadParam);
    EXPECT_EQ(static_cast<uint32_t>(WGM_GetAWindow(handle_, nullptr, nullptr)), kBadParam);
    WGM_WindowRequest noHandles{nullptr, 0, 1, 0};
    EXPECT_EQ(static_cast<uint32_t>(WGM_GetAWindow(handle_, nullptr, &noHandles)), kBadParam);
    // An unknown handle is reported before the missing request is looked at.
    EXPECT_EQ(static_cast<uint32_t>(WGM_GetAWindow(handle_ + 100, nullptr, nullptr)), kBadHandle);
    for (int32_t h : {-1, 0, handle_ + 100}) {
        EXPECT_EQ(static_cast<uint32_t>(WGM_UpdateWindow(h, nullptr)), kBadHandle);
        EXPECT_EQ(static_cast<uint32_t>(WGM_FreeAWindow(h, 1)), kBadHandle);
        EXPECT_EQ(static_cast<uint32_t>(WGM_ControlByCmd(h, 0, 1, 1)), kBadHandle);
        EXPECT_EQ(static_cast<uint32_t>(WGM_Delete(h)), kBadHandle);
        EXPECT_EQ(WGM_GetLayout(h, nullptr, 0), -1);
        EXPECT_EQ(WGM_GetSelected(h), 0);
    }
    EXPECT_EQ(WGM_Create(nullptr, 1, nullptr), -1);
    EXPECT_EQ(static_cast<uint32_t>(WGM_SetVideoCount(nullptr)), kBadParam);
    // A request without a command record or with a text that is no JSON still gets its window.
    EXPECT_EQ(Take(1, 3, block, "not json {"), 0u);
    WGM_WindowRequest request{block + 2, 0, 1, 0};
    EXPECT_EQ(WGM_GetAWindow(handle_, nullptr, &request), 0);
    // Without a group, clicks report to nobody.
    const int32_t lonely = WGM_Create(parent_, 9, nullptr);
    ASSERT_GT(lonely, 0);
    int32_t windows[4] = {};
    ASSERT_EQ(WGM_GetLayout(lonely, windows, 4), 4);
    Click(AsWindow(windows[3]), 2, 2);
    EXPECT_EQ(WGM_GetSelected(lonely), windows[3]);
    EXPECT_EQ(WGM_Delete(lonely), 0);
}

TEST_F(WndGrid, DeleteDestroysTheWindows) {
    SetLayout(16);
    // 16 then 4 leaves 32 children, 16 bars and 16 video windows, twelve of each hidden; delete
    // must destroy hidden ones too.
    SetLayout(4);  // twelve windows now hidden
    std::vector<HWND> all = GetChildren(parent_);
    ASSERT_EQ(all.size(), 32u);
    EXPECT_EQ(WGM_Delete(handle_), 0);
    for (HWND w : all) {
        EXPECT_FALSE(IsWindow(w));
    }
    EXPECT_EQ(static_cast<uint32_t>(WGM_Delete(handle_)), kBadHandle);
    handle_ = WGM_Create(parent_, 7, &group_);  // for TearDown
}

// The update from another thread returns only after this thread pumps messages, and the windows
// stay owned by this thread.
TEST_F(WndGrid, OtherThreadsTakeAndFreeWhileTheOwnerLaysOut) {
    SetLayout(16);
    // A layout change asked for from another thread is done by the windows' own thread.
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{-1};
    std::thread changer([&] {
        result = WGM_UpdateWindow(handle_, LayoutText(25).c_str());
        done = true;
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        MSG msg;
        while (PeekMessage(&msg, true)) {
            DispatchMessage(&msg);
        }
        return done.load();
    }));
    changer.join();
    EXPECT_EQ(result.load(), 0);
    const std::vector<int32_t> w = Windows();
    ASSERT_EQ(w.size(), 25u);
    for (int32_t v : w) {
        EXPECT_EQ(GetWindowThreadId(AsWindow(v)), GetCurrentThreadId());
    }

    // Requests and frees from a worker while the owner changes layouts and clicks.
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread worker([&] {
        for (int i = 0; i < 300 && !stop; ++i) {
            int32_t block[18] = {};
            // Asks for 1 to 3 windows at once, with the multi flag set.
            WGM_WindowRequest request{block + 2, 0, static_cast<uint8_t>(1 + i % 3), 1};
            videosdk_cmd_info cmd{};
            cmd.nTransNo = i;
            if (WGM_GetAWindow(handle_, &cmd, &request) == 0) {
                ++taken;
                // Marks the first window recording, then frees each window it got.
                WGM_ControlByCmd(handle_, block[2], 2, 1);
                for (int k = 0; k < request.nCount; ++k) {
                    WGM_FreeAWindow(handle_, block[2 + k]);
                }
            }
        }
        stop = true;
    });
    // Cycles through layouts from 1 to 25 windows while the worker holds windows, so shrinking
    // layouts hide used ones.
    const int layouts[] = {4, 9, 16, 2001, 25, 1, 8};
    for (int i = 0; !stop && i < 300; ++i) {
        WGM_UpdateWindow(handle_, LayoutText(layouts[i % 7]).c_str());
        const std::vector<int32_t> now = Windows();
        Click(AsWindow(now[static_cast<size_t>(i) % now.size()]), 3, 3);
    }
    stop = true;
    worker.join();
    EXPECT_GT(taken.load(), 0);
    SetLayout(16);
    int32_t block[18] = {};
    // Every window the worker took was freed, so all 16 positions are free at the end.
    EXPECT_EQ(Take(16, 1, block, nullptr, true), 0u) << "every window was given back";
}
