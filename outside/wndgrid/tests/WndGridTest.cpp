// The window manager hands out real child windows of the video parent.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/Surface.h"
#include "platform/Window.h"
#include "wndgrid.h"

using namespace platform;

namespace {

class RecordingGroup : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info* info) override {
        events.push_back({info->nCmd, info->pText ? info->pText : "", info->nSource, info->nReplyKind});
        return 0;
    }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
    struct Seen {
        int32_t cmd;
        std::string text;
        int32_t source;
        int32_t replyKind;
    };
    std::vector<Seen> events;
};

HWND AsWindow(int32_t value) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(value)); }

class WndGrid : public ::testing::Test {
protected:
    void SetUp() override {
        WindowDesc desc;
        desc.title = "video parent";
        desc.rect = Rect{0, 0, 400, 300};
        parent_ = CreateWindow(desc);
        ASSERT_TRUE(parent_);
        handle_ = WGM_Create(parent_, 7, &group_);
        ASSERT_GT(handle_, 0);
    }
    void TearDown() override {
        WGM_Delete(handle_);
        DestroyWindow(parent_);
    }
    int32_t Take(int count, int32_t* handles) {
        WGM_WindowRequest request{handles, 0, static_cast<uint8_t>(count), 0};
        videosdk_cmd_info cmd{};
        cmd.nCmd = 0xF002;
        cmd.nTransNo = 1234;
        return WGM_GetAWindow(handle_, &cmd, &request);
    }

    HWND parent_ = nullptr;
    int32_t handle_ = -1;
    RecordingGroup group_;
};

}  // namespace

TEST_F(WndGrid, WindowsTileTheVideoParent) {
    int32_t windows[64] = {};
    const int32_t layout = WGM_GetLayout(handle_, windows, 64);
    ASSERT_EQ(layout, 4);
    long area = 0;
    for (int i = 0; i < layout; ++i) {
        HWND w = AsWindow(windows[i]);
        ASSERT_TRUE(IsWindow(w));
        EXPECT_EQ(GetParent(w), parent_);
        area += long(GetClientRect(w).width()) * GetClientRect(w).height();
    }
    EXPECT_EQ(area, 400L * 300L);

    MoveWindow(parent_, Rect{0, 0, 641, 481});
    EXPECT_EQ(WGM_UpdateWindow(handle_, nullptr), 0);
    area = 0;
    for (int i = 0; i < layout; ++i) {
        area += long(GetClientRect(AsWindow(windows[i])).width()) * GetClientRect(AsWindow(windows[i])).height();
    }
    EXPECT_EQ(area, 641L * 481L);
}

TEST_F(WndGrid, HandsOutFreeWindowsAndTakesThemBack) {
    int32_t a[16] = {};
    int32_t b[16] = {};
    ASSERT_EQ(Take(1, a), 0);
    ASSERT_EQ(Take(3, b), 0);
    std::set<int32_t> distinct{a[0], b[0], b[1], b[2]};
    EXPECT_EQ(distinct.size(), 4u);
    for (int32_t w : distinct) {
        EXPECT_EQ(GetParent(AsWindow(w)), parent_);
    }
    int32_t c[16] = {};
    EXPECT_EQ(static_cast<uint32_t>(Take(1, c)), WGM_E_NOWINDOW);
    EXPECT_EQ(c[0], 0) << "a refused request fills nothing";

    EXPECT_EQ(WGM_FreeAWindow(handle_, b[1]), 0);
    ASSERT_EQ(Take(1, c), 0);
    EXPECT_EQ(c[0], b[1]);
    EXPECT_EQ(static_cast<uint32_t>(WGM_FreeAWindow(handle_, 99999)), WGM_E_BADHANDLE);
}

TEST_F(WndGrid, BadArgumentsAreRefused) {
    int32_t h[16] = {};
    EXPECT_EQ(static_cast<uint32_t>(Take(0, h)), WGM_E_BADPARAM);
    EXPECT_EQ(static_cast<uint32_t>(Take(17, h)), WGM_E_BADPARAM);
    EXPECT_EQ(static_cast<uint32_t>(WGM_GetAWindow(handle_, nullptr, nullptr)), WGM_E_BADPARAM);
    EXPECT_EQ(static_cast<uint32_t>(WGM_GetAWindow(handle_ + 100, nullptr, nullptr)), WGM_E_BADHANDLE);
    EXPECT_EQ(WGM_Create(nullptr, 1, nullptr), -1);
    EXPECT_EQ(static_cast<uint32_t>(WGM_UpdateWindow(handle_, "nonsense")), WGM_E_BADHANDLE);
    EXPECT_EQ(static_cast<uint32_t>(WGM_ControlByCmd(handle_, 0, 3, 1)), WGM_E_BADPARAM);
    EXPECT_EQ(static_cast<uint32_t>(WGM_ControlByCmd(handle_, 12345, 1, 1)), WGM_E_BADHANDLE);
    EXPECT_EQ(WGM_ControlByCmd(handle_, 0, 1, 1), 0);
    EXPECT_EQ(static_cast<uint32_t>(WGM_SetVideoCount(nullptr)), WGM_E_BADPARAM);
}

TEST_F(WndGrid, ClickSelectsAWindowAndReportsIt) {
    int32_t windows[4] = {};
    ASSERT_EQ(WGM_GetLayout(handle_, windows, 4), 4);
    SendMessage(AsWindow(windows[2]), WM_LBUTTONDOWN, 0, 0);
    ASSERT_EQ(group_.events.size(), 1u);
    EXPECT_EQ(group_.events[0].cmd, 0x100008);
    EXPECT_EQ(group_.events[0].source, 3);
    EXPECT_EQ(group_.events[0].replyKind, 3);
    EXPECT_EQ(group_.events[0].text,
              "{\"VIDEOWINSELCHANGE\":{\"VIDEOWHANDLE\":" + std::to_string(uint32_t(windows[2])) + "}}");
}

TEST_F(WndGrid, TopBarTakesTheConfiguredColour) {
    int32_t windows[4] = {};
    ASSERT_EQ(WGM_GetLayout(handle_, windows, 4), 4);
    // COLORREF 0x0000FF is red.
    ASSERT_EQ(WGM_UpdateWindow(handle_,
                               "{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"COLORS\":[{\"PARNAME\":\"VIDEOTOPBARBG\","
                               "\"COLORV\":255}]}}"),
              0);
    // Window 0 is selected and framed in green; the others show the bar colour.
    const Rect r = GetWindowRect(AsWindow(windows[1]));
    EXPECT_EQ(Desktop::instance().pixel(r.left + 5, r.top + 1), RGB(255, 0, 0));
    EXPECT_EQ(Desktop::instance().pixel(r.left + 5, r.top + 20), RGB(0, 0, 0));
}

TEST_F(WndGrid, SettingsOutOfRangeOrTooDeepAreNoColour) {
    int32_t windows[4] = {};
    ASSERT_EQ(WGM_GetLayout(handle_, windows, 4), 4);
    const Rect r = GetWindowRect(AsWindow(windows[1]));
    auto bar = [&] { return Desktop::instance().pixel(r.left + 5, r.top + 1); };
    ASSERT_EQ(WGM_UpdateWindow(handle_,
                               "{\"PARAM\":{\"COLORS\":[{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":65280}]}}"),
              0);
    ASSERT_EQ(bar(), RGB(0, 255, 0));
    // Numbers that are no 32-bit colour leave the bar as it was.
    for (const char* value : {"-1", "4294967296", "99999999999", "1.5", "1e300"}) {
        const std::string text = std::string("{\"PARAM\":{\"COLORS\":[{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":") +
                                 value + "}]}}";
        EXPECT_EQ(WGM_UpdateWindow(handle_, text.c_str()), 0) << value;
        EXPECT_EQ(bar(), RGB(0, 255, 0)) << value;
    }
    // Deeper than the JSON reader allows: not a setting.
    const std::string deep = "{\"PARAM\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_EQ(static_cast<uint32_t>(WGM_UpdateWindow(handle_, deep.c_str())), WGM_E_BADHANDLE);
}

TEST_F(WndGrid, DeleteDestroysTheWindows) {
    int32_t windows[4] = {};
    ASSERT_EQ(WGM_GetLayout(handle_, windows, 4), 4);
    EXPECT_EQ(WGM_Delete(handle_), 0);
    for (int32_t w : windows) {
        EXPECT_FALSE(IsWindow(AsWindow(w)));
    }
    EXPECT_EQ(static_cast<uint32_t>(WGM_Delete(handle_)), WGM_E_BADHANDLE);
    handle_ = WGM_Create(parent_, 7, &group_);  // for TearDown
}
