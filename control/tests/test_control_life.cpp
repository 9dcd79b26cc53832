// Instances and their groups, size changes and drawing, and the road of an SDK
// event to IntDataNotify on the window thread.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "ControlFixture.h"
#include "platform/DebugSink.h"
#include "platform/Surface.h"

using namespace automation;
using namespace ctltest;
using platform::Rect;

namespace {

constexpr int32_t kRefused = static_cast<int32_t>(0x80F00051u);

// Counts pixels of the window that are neither white nor black-free: the text.
int DarkPixels(platform::HWND hwnd, const Rect& area) {
    int w = 0;
    int h = 0;
    const std::vector<platform::Pixel> pixels = platform::Desktop::instance().readWindow(hwnd, &w, &h);
    int dark = 0;
    for (int y = std::max(0, area.top); y < std::min(h, area.bottom); ++y) {
        for (int x = std::max(0, area.left); x < std::min(w, area.right); ++x) {
            const platform::Pixel p = pixels[size_t(y) * size_t(w) + size_t(x)];
            dark += platform::GreenOf(p) < 128 ? 1 : 0;
        }
    }
    return dark;
}

platform::Pixel PixelOf(platform::HWND hwnd, int x, int y) {
    int w = 0;
    int h = 0;
    const std::vector<platform::Pixel> pixels = platform::Desktop::instance().readWindow(hwnd, &w, &h);
    return pixels[size_t(y) * size_t(w) + size_t(x)];
}

}  // namespace

using ControlLife = ControlTest;

TEST_F(ControlLife, TheFirstInstanceStartsTheSdkAndTheLastEndsIt) {
    CqlixctlCtrl* first = NewControl(Rect{0, 0, 400, 600});
    CqlixctlCtrl* second = NewControl(Rect{400, 0, 800, 600});
    EXPECT_EQ(CqlixctlCtrl::InstanceCount(), 2);
    EXPECT_EQ(fake_.Count("Init"), 1);
    EXPECT_NE(first->GroupId(), second->GroupId());
    // Each group lives in its own control's window.
    const auto parents = fake_.CreateUiParents();
    ASSERT_EQ(parents.size(), 2u);
    EXPECT_EQ(parents[0], first->Window());
    EXPECT_EQ(parents[1], second->Window());
    EXPECT_EQ(platform::GetParent(first->Window()), host_);
    EXPECT_TRUE(fake_.HasCallback(first->GroupId()));
    EXPECT_TRUE(fake_.HasCallback(second->GroupId()));

    const int32_t firstGroup = first->GroupId();
    DropControl(first);
    EXPECT_FALSE(fake_.HasCallback(firstGroup));
    EXPECT_EQ(fake_.Count("DeleteUi " + std::to_string(firstGroup)), 1);
    EXPECT_EQ(fake_.Count("UnInit"), 0);
    EXPECT_EQ(CqlixctlCtrl::InstanceCount(), 1);

    const std::string secondGroup = std::to_string(second->GroupId());
    DropControl(second);
    EXPECT_EQ(fake_.Count("UnInit"), 1);
    EXPECT_EQ(CqlixctlCtrl::InstanceCount(), 0);
    // The order of the end: callback off, group deleted, SDK ended.
    const auto calls = fake_.Calls();
    ASSERT_GE(calls.size(), 3u);
    const std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Unregist " + secondGroup, "DeleteUi " + secondGroup, "UnInit"}));

    // A new first instance starts the SDK again.
    NewControl();
    EXPECT_EQ(fake_.Count("Init"), 2);
}

TEST_F(ControlLife, AnInstanceEndsOnceWhicheverWayItGoes) {
    CqlixctlCtrl* c = NewControl();
    const int32_t group = c->GroupId();
    // The window goes first (the host destroyed its own window), then the final release.
    platform::DestroyWindow(host_);
    EXPECT_EQ(fake_.Count("DeleteUi " + std::to_string(group)), 1);
    EXPECT_EQ(c->GroupId(), -1);
    EXPECT_EQ(c->InPlaceActivate(nullptr, Rect{0, 0, 10, 10}), E_UNEXPECTED) << "an ended instance stays ended";
    DropControl(c);
    EXPECT_EQ(fake_.Count("DeleteUi"), 1);
    EXPECT_EQ(fake_.Count("UnInit"), 1);

    // Released without ever having a window: no group, no SDK start or end.
    CqlixctlCtrl* idle = NewControl(Rect{}, false);
    DropControl(idle);
    EXPECT_EQ(fake_.Count("CreateUi"), 1);
    EXPECT_EQ(fake_.Count("UnInit"), 1);
}

TEST_F(ControlLife, TheNinthInstanceDrawsNothingAndRunsItsTimer) {
    platform::WindowFillRect(host_, platform::GetClientRect(host_), platform::RGB(0, 0, 255));
    std::vector<CqlixctlCtrl*> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(NewControl(Rect{i * 100, 0, i * 100 + 100, 100}));
    const auto created = testsupport::Clock::now();
    CqlixctlCtrl* ninth = NewControl(Rect{0, 200, 100, 300});
    for (CqlixctlCtrl* c : eight) EXPECT_FALSE(c->ManyInstances());
    EXPECT_TRUE(ninth->ManyInstances());
    EXPECT_EQ(fake_.Count("Init"), 1);
    EXPECT_GE(ninth->GroupId(), 0) << "it still has a group";

    // The first eight draw their white face, the ninth leaves what was there.
    EXPECT_EQ(PixelOf(eight[0]->Window(), 2, 2), platform::RGB(255, 255, 255));
    EXPECT_EQ(PixelOf(ninth->Window(), 2, 2), platform::RGB(0, 0, 255));
    ninth->SetObjectRects(Rect{0, 200, 120, 320});
    EXPECT_EQ(PixelOf(ninth->Window(), 2, 2), platform::RGB(0, 0, 255));

    // Its one-second timer (id 1) reaches its window; the others have none.
    const auto start = testsupport::Clock::now();
    bool timer = false;
    bool otherTimer = false;
    while (!timer && testsupport::MsSince(start) < 5000) {
        platform::MSG msg;
        while (platform::PeekMessage(&msg, true)) {
            if (msg.message == platform::WM_TIMER) {
                timer = timer || (msg.hwnd == ninth->Window() && msg.wParam == CqlixctlCtrl::kManyInstancesTimer);
                otherTimer = otherTimer || msg.hwnd != ninth->Window();
            }
            platform::DispatchMessage(&msg);
        }
        platform::WaitMessage(20);
    }
    EXPECT_TRUE(timer);
    EXPECT_GE(testsupport::MsSince(created), 950) << "a one-second timer";
    EXPECT_FALSE(otherTimer);
}

TEST_F(ControlLife, SizeChangesFitTheGroupAndSetTheTopBarColour) {
    CqlixctlCtrl* c = NewControl(Rect{0, 0, 640, 480});
    const std::regex colour(
        "\\{\"PARAM\":\\{\"WINNAME\":\"PREVIEW\",\"COLORS\":\\[\\{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":([0-9]+)"
        "\\}\\]\\}\\}");
    auto check = [&](size_t from, const char* what) {
        const auto msgs = fake_.WindowMessages();
        ASSERT_EQ(msgs.size(), from + 2) << what;
        EXPECT_FALSE(msgs[from].hasText) << what << ": the fit comes first";
        EXPECT_EQ(msgs[from].groupId, c->GroupId());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(msgs[from + 1].text, m, colour)) << msgs[from + 1].text;
        const uint64_t value = std::stoull(m[1]);
        EXPECT_EQ(value >> 24, 0xFFu) << what << ": top byte set";
        EXPECT_LE(value, 0xFFFFFFFFull);
    };
    check(0, "activation");
    ASSERT_EQ(c->SetObjectRects(Rect{10, 10, 410, 310}), S_OK);
    check(2, "new size");
    ASSERT_EQ(c->SetObjectRects(Rect{20, 20, 420, 320}), S_OK);
    check(4, "moved only");
    EXPECT_EQ(platform::GetWindowRect(c->Window()), (Rect{20, 20, 420, 320}));

    // A hidden control is fitted, but gets no colour.
    platform::ShowWindow(c->Window(), false);
    ASSERT_EQ(c->SetObjectRects(Rect{0, 0, 300, 200}), S_OK);
    const auto msgs = fake_.WindowMessages();
    ASSERT_EQ(msgs.size(), 7u);
    EXPECT_FALSE(msgs.back().hasText);
}

TEST_F(ControlLife, OnDrawWritesVideoOcxCentredOnWhite) {
    CqlixctlCtrl* c = NewControl(Rect{0, 0, 400, 300});
    const platform::HWND w = c->Window();
    EXPECT_EQ(PixelOf(w, 0, 0), platform::RGB(255, 255, 255));
    EXPECT_EQ(PixelOf(w, 399, 299), platform::RGB(255, 255, 255));
    EXPECT_GT(DarkPixels(w, Rect{150, 135, 250, 165}), 40) << "the text sits in the middle";
    EXPECT_EQ(DarkPixels(w, Rect{0, 0, 400, 120}), 0);
    EXPECT_EQ(DarkPixels(w, Rect{0, 180, 400, 300}), 0);
    // Left and right of the text are balanced around the centre.
    const int left = DarkPixels(w, Rect{0, 0, 200, 300});
    const int right = DarkPixels(w, Rect{200, 0, 400, 300});
    EXPECT_NEAR(left, right, (left + right) / 4);
    // After a size change the face is drawn again for the new size.
    c->SetObjectRects(Rect{0, 0, 200, 100});
    EXPECT_GT(DarkPixels(w, Rect{50, 35, 150, 65}), 40);
}
