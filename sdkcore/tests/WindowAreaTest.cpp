// A group's video area: the dialog with its video parent, the window manager
// inside it, and the window messages of the group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DlgMainPreview.h"
#include "SdkCodes.h"
#include "UiGroupIn3.h"
#include "platform/DebugSink.h"
#include "platform/Surface.h"
#include "platform/Window.h"
#include "wndgrid.h"

using namespace platform;

namespace {

// The window manager reports video windows as int32 values, which these tests use as window
// handles.
HWND AsWindow(int32_t value) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(value)); }

// Asks the manager for up to 64 slots, drops the zero (empty) ones, and hands back the call's
// return value through layout. The tests read that value as the current layout (4 or 9), and as -1
// once the manager is gone.
std::vector<int32_t> VideoWindows(int32_t manager, int32_t* layout = nullptr) {
    int32_t w[64] = {};
    const int32_t code = WGM_GetLayout(manager, w, 64);
    if (layout) {
        *layout = code;
    }
    std::vector<int32_t> out;
    for (int32_t v : w) {
        if (v) {
            out.push_back(v);
        }
    }
    return out;
}

// The pixel in the middle of the top row of the bar above a video window.
Pixel BarPixel(int32_t video) {
    const Rect r = GetWindowRect(AsWindow(video));
    // A point one pixel above the video window and one pixel in from its left edge lies in the
    // bar, so that window's rect is the bar's.
    const Rect bar = GetWindowRect(WindowFromPoint(Point{r.left + 1, r.top - 1}));
    return Desktop::instance().pixel(bar.left + bar.width() / 2, bar.top);
}

// Each test gets a 640×480 host window at (30, 40), destroyed afterward; Rect takes left, top,
// right, bottom.
class WindowArea : public ::testing::Test {
protected:
    void SetUp() override {
        WindowDesc desc;
        desc.title = "host";
        desc.rect = Rect{30, 40, 30 + 640, 40 + 480};
        host_ = CreateWindow(desc);
        ASSERT_TRUE(host_);
    }
    void TearDown() override { DestroyWindow(host_); }
    HWND host_ = nullptr;
};

}  // namespace

TEST_F(WindowArea, TheDialogsVideoParentCoversItAndHoldsTheVideoWindows) {
    CDlgMainPreview dialog(11, nullptr);
    // Before Create there is no manager, so the id is -1.
    EXPECT_EQ(dialog.WindowManager(), -1);
    ASSERT_TRUE(dialog.Create(host_));
    EXPECT_EQ(GetParent(dialog.Handle()), host_);
    EXPECT_EQ(GetParent(dialog.VideoParent()), dialog.Handle());
    EXPECT_EQ(GetRectInParent(dialog.VideoParent()), CBaseDialog::kVideoParentRect) << "as the template places it";
    const int32_t manager = dialog.WindowManager();
    // Manager ids that are in use are positive.
    ASSERT_GT(manager, 0) << "created when the dialog initialised";
    for (int32_t v : VideoWindows(manager)) {
        EXPECT_EQ(GetParent(AsWindow(v)), dialog.VideoParent());
    }

    // The sizes include a 1×1 host, and the original size comes last so that it is restored.
    const Rect sizes[] = {{30, 40, 670, 520}, {0, 0, 1024, 700}, {5, 5, 6, 6}, {30, 40, 670, 520}};
    for (const Rect& size : sizes) {
        MoveWindow(host_, size);
        dialog.FitToParent();
        // The dialog and its video parent must fill the host's client area, which starts at 0, 0.
        const Rect client{0, 0, size.width(), size.height()};
        EXPECT_EQ(GetRectInParent(dialog.Handle()), client);
        EXPECT_EQ(GetRectInParent(dialog.VideoParent()), client);
        // The last video window reaches the bottom-right corner of the area.
        const std::vector<int32_t> videos = VideoWindows(manager);
        // The default layout holds four video windows.
        ASSERT_EQ(videos.size(), 4u);
        EXPECT_EQ(GetRectInParent(AsWindow(videos[3])).right, size.width());
        EXPECT_EQ(GetRectInParent(AsWindow(videos[3])).bottom, size.height());
    }

    // Moved without a size change: nothing keeps what was drawn where the
    // windows are now, so the fit draws them again.
    const std::vector<int32_t> videos = VideoWindows(manager);
    // Records the bar colour before the move, to compare after the redraw.
    const Pixel bar = BarPixel(videos[1]);
    MoveWindow(host_, Rect{300, 200, 940, 680});
    // Painting the video parent with RGB(1, 2, 3) wipes what the windows showed, so the check
    // below passes only if FitToParent draws them again.
    WindowFillRect(dialog.VideoParent(), GetClientRect(dialog.VideoParent()), RGB(1, 2, 3));
    dialog.FitToParent();
    EXPECT_EQ(BarPixel(videos[1]), bar);

    // The close message deletes the manager and its windows.
    SendMessage(dialog.Handle(), WM_CLOSE, 0, 0);
    // After WM_CLOSE the dialog reports -1, and the old manager id is unknown to WGM_GetLayout.
    EXPECT_EQ(dialog.WindowManager(), -1);
    EXPECT_EQ(WGM_GetLayout(manager, nullptr, 0), -1);
    for (int32_t v : videos) {
        EXPECT_FALSE(IsWindow(AsWindow(v)));
    }
    EXPECT_TRUE(IsWindow(dialog.Handle())) << "the window itself goes with the dialog object";
}

TEST_F(WindowArea, DialogWithoutCloseMessageStillDeletesItsManager) {
    int32_t manager = -1;
    std::vector<int32_t> videos;
    {
        CDlgMainPreview dialog(12, nullptr);
        ASSERT_TRUE(dialog.Create(host_));
        manager = dialog.WindowManager();
        videos = VideoWindows(manager);
        ASSERT_FALSE(videos.empty());
    }
    // Leaving scope destroyed the dialog object: its manager and video windows are gone.
    EXPECT_EQ(WGM_GetLayout(manager, nullptr, 0), -1);
    EXPECT_FALSE(IsWindow(AsWindow(videos[0])));
    // The dialog window went too, leaving the host with no children.
    EXPECT_TRUE(GetChildren(host_).empty());
}

TEST_F(WindowArea, WindowMessagesOfAGroup) {
    CUiGroupIn3 group;
    ASSERT_TRUE(group.Open(21, host_));
    const int32_t manager = group.WindowManager();
    ASSERT_GT(manager, 0);
    // A new group starts in mode 0.
    EXPECT_EQ(group.LiveStartMode(), 0);
    // 4000 nested arrays inside PARAM; the message is refused and nothing changes.
    const std::string deep = "{\"PARAM\":" + std::string(4000, '[') + std::string(4000, ']') + "}";
    const uint32_t kBad = sdkcode::kNoSuchObject;
    // Rows run in order, and mode and layout carry over between them. The refused LIVESYNC rows
    // leave the 1 set by -1 and 99999999999; a WINNAME row without LIVESYNC sets layout 9, while
    // PLAYBACK with 1 leaves it at 9.
    const struct {
        std::string text;
        uint32_t result;
        int mode;    // live-start mode afterwards
        int layout;  // window manager's layout afterwards
        int line;    // the mode the debug line reports, -1: no line
    } cases[] = {
        {"{\"PARAM\":{\"LIVESYNC\":1}}", 0, 1, 4, 1},
        {"{\"PARAM\":{\"LIVESYNC\":0}}", 0, 0, 4, 0},
        {"{\"PARAM\":{\"LIVESYNC\":7}}", 0, 1, 4, 1},
        {"{\"PARAM\":{\"LIVESYNC\":false}}", 0, 0, 4, 0},
        {"{\"PARAM\":{\"LIVESYNC\":true}}", 0, 1, 4, 1},
        {"{\"PARAM\":{\"LIVESYNC\":-1}}", 0, 1, 4, 1},
        {"{\"PARAM\":{\"LIVESYNC\":0.0}}", 0, 0, 4, 0},
        {"{\"PARAM\":{\"LIVESYNC\":99999999999}}", 0, 1, 4, 1},
        // Wrong kinds of value: refused, nothing changes.
        {"{\"PARAM\":{\"LIVESYNC\":\"0\"}}", kBad, 1, 4, -1},
        {"{\"PARAM\":{\"LIVESYNC\":null}}", kBad, 1, 4, -1},
        {"{\"PARAM\":{\"LIVESYNC\":0.5}}", kBad, 1, 4, -1},
        {"{\"PARAM\":{\"LIVESYNC\":[0]}}", kBad, 1, 4, -1},
        // LIVESYNC is the whole message: the rest does not reach the manager.
        {"{\"PARAM\":{\"LIVESYNC\":0,\"WINNAME\":\"PREVIEW\",\"VIDEOWINDOW\":9}}", 0, 0, 4, 0},
        {"{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"VIDEOWINDOW\":9}}", 0, 0, 9, -1},
        {"{\"PARAM\":{\"WINNAME\":\"PLAYBACK\",\"VIDEOWINDOW\":1}}", 0, 0, 9, -1},
        // The manager's own answer comes back.
        {"{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"VIDEOWINDOW\":\"1\"}}", WGM_E_BADPARAM, 0, 9, -1},
        {"{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"VIDEOWINDOW\":64}}", WGM_E_BADPARAM, 0, 9, -1},
        {"{\"PARAM\":{\"WINNAME\":\"preview\",\"VIDEOWINDOW\":1}}", kBad, 0, 9, -1},
        {"{\"PARAM\":{\"WINNAME\":5,\"VIDEOWINDOW\":1}}", kBad, 0, 9, -1},
        {"{\"PARAM\":{\"VIDEOWINDOW\":1}}", kBad, 0, 9, -1},
        {"{\"PARAM\":\"LIVESYNC\"}", kBad, 0, 9, -1},
        {"{\"NOPARAM\":{\"LIVESYNC\":1}}", kBad, 0, 9, -1},
        {"[{\"PARAM\":{\"LIVESYNC\":1}}]", kBad, 0, 9, -1},
        {"not json", kBad, 0, 9, -1},
        {"", kBad, 0, 9, -1},
        {deep, kBad, 0, 9, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 70));
        // Captures only the debug output of this one message.
        DebugCapture capture;
        EXPECT_EQ(group.WindowMsg(c.text.c_str()), c.result);
        EXPECT_EQ(group.LiveStartMode(), c.mode);
        int32_t layout = 0;
        VideoWindows(manager, &layout);
        EXPECT_EQ(layout, c.layout);
        // A line value below 0 means the mode-setting debug line must not appear; otherwise it
        // must name the mode that was set.
        if (c.line < 0) {
            EXPECT_FALSE(capture.contains("直通预览任务开始方式设置为")) << capture.text();
        } else {
            EXPECT_TRUE(capture.contains("直通预览任务开始方式设置为" + std::to_string(c.line) +
                                         "(0-异步，1-同步).\n"))
                << capture.text();
        }
    }
}

TEST_F(WindowArea, PreviewSettingsReachTheTopBarsAndPlaybackOnesDoNot) {
    CUiGroupIn3 group;
    ASSERT_TRUE(group.Open(22, host_));
    const std::vector<int32_t> videos = VideoWindows(group.WindowManager());
    ASSERT_EQ(videos.size(), 4u);
    // The control's own setting: the top byte of the colour is set.
    const std::string preview =
        "{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"COLORS\":[{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":4278190335}]}}";
    // 4278190335 is 0xFF0000FF. The bar the test expects for it is RGB(255, 0, 0).
    EXPECT_EQ(group.WindowMsg(preview.c_str()), 0u);
    EXPECT_EQ(BarPixel(videos[2]), RGB(255, 0, 0));
    const std::string playback =
        "{\"PARAM\":{\"WINNAME\":\"PLAYBACK\",\"COLORS\":[{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":65280}]}}";
    // The PLAYBACK colour is accepted with 0, but the preview bars keep red.
    EXPECT_EQ(group.WindowMsg(playback.c_str()), 0u);
    EXPECT_EQ(BarPixel(videos[2]), RGB(255, 0, 0));

    // After a resize the null message fits the area to the parent exactly.
    MoveWindow(host_, Rect{0, 0, 801, 457});
    // A null message fits the dialog and its video parent to the resized host.
    EXPECT_EQ(group.WindowMsg(nullptr), 0u);
    EXPECT_EQ(GetRectInParent(group.Dialog()->Handle()), (Rect{0, 0, 801, 457}));
    EXPECT_EQ(GetRectInParent(group.Dialog()->VideoParent()), (Rect{0, 0, 801, 457}));
    // The host sits at the origin, so the last window's screen edges equal the area's size.
    EXPECT_EQ(GetWindowRect(AsWindow(videos[3])).right, 801);
    EXPECT_EQ(GetWindowRect(AsWindow(videos[3])).bottom, 457);
    // The bar colour set earlier survives the resize.
    EXPECT_EQ(BarPixel(videos[2]), RGB(255, 0, 0));

    group.Close();
    EXPECT_EQ(group.WindowManager(), -1);
    // Once closed, a settings message finds no manager, while a null message still succeeds.
    EXPECT_EQ(group.WindowMsg(preview.c_str()), sdkcode::kNoSuchObject) << "no area, no manager";
    EXPECT_EQ(group.WindowMsg(nullptr), 0u);
}
