// The window tree: creation, destruction, geometry, visibility and lookup.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "PumpThread.h"
#include "platform/Surface.h"
#include "platform/Window.h"

using namespace platform;
using platform_test::PumpThread;

namespace {

class TreeTest : public ::testing::Test {
protected:
    // Sets the desktop to 800 by 600, which the clipping and hit-test cases rely on.
    void SetUp() override {
        ResetWindowSystemForTests();
        Desktop::instance().resize(800, 600);
    }
    void TearDown() override { ResetWindowSystemForTests(); }

    // Window whose WM_DESTROY (and WM_SIZE) are logged by name.
    HWND make(const std::string& name, HWND parent, Rect rect, bool visible = true) {
        // The procedure captures this, so windows must not outlive the fixture; TearDown's reset
        // destroys them first. Windows owned by other threads log into the same vectors, hence the
        // mutex. destroyed and destroyThreads are filled in the same locked call, so their entries
        // pair up by index.
        return CreateWindow({name, parent, rect, visible,
                             [this, name](HWND, uint32_t m, uintptr_t, intptr_t l) -> intptr_t {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 if (m == WM_DESTROY) destroyed.push_back(name);
                                 // lParam packs the new width and height.
                                 if (m == WM_SIZE) sizes.push_back(l);
                                 if (m == WM_DESTROY) destroyThreads.push_back(GetCurrentThreadId());
                                 return 0;
                             }});
    }

    std::mutex mutex;
    std::vector<std::string> destroyed;
    std::vector<ThreadId> destroyThreads;
    std::vector<intptr_t> sizes;
};

}  // namespace

TEST_F(TreeTest, CreateSendsCreateAndCanBeRefused) {
    const WindowDesc* seen = nullptr;
    int creates = 0;
    WindowDesc desc{"created", nullptr, {1, 2, 30, 40}, true,
                    [&](HWND, uint32_t m, uintptr_t, intptr_t l) -> intptr_t {
                        if (m == WM_CREATE) {
                            ++creates;
                            // lParam of WM_CREATE carries the descriptor passed to CreateWindow.
                            seen = reinterpret_cast<const WindowDesc*>(l);
                        }
                        return 0;
                    },
                    0x1234};
    HWND hwnd = CreateWindow(desc);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(creates, 1);
    // The test expects the very address of desc, not a copy.
    EXPECT_EQ(seen, &desc);
    EXPECT_EQ(GetWindowText(hwnd), "created");
    EXPECT_EQ(GetRectInParent(hwnd), (Rect{1, 2, 30, 40}));
    // From {1, 2, 30, 40} the width is 30 - 1 = 29 and the height is 40 - 2 = 38, with the origin
    // at 0, 0.
    EXPECT_EQ(GetClientRect(hwnd), (Rect{0, 0, 29, 38}));
    EXPECT_EQ(GetWindowThreadId(hwnd), GetCurrentThreadId());

    HWND refused = CreateWindow({"no", nullptr, {}, true, [](HWND, uint32_t m, uintptr_t, intptr_t) -> intptr_t {
                                     return m == WM_CREATE ? -1 : 0;
                                 }});
    // Returning -1 from WM_CREATE makes CreateWindow return null and leaves no window that can be
    // found by title.
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(FindWindow("no"), nullptr);

    // An inverted rectangle becomes empty rather than negative.
    HWND flat = CreateWindow({"flat", nullptr, {50, 50, 10, 10}, true, {}});
    // {50, 50, 10, 10} has right below left and bottom below top, so both sizes clamp to 0.
    EXPECT_EQ(GetClientRect(flat), (Rect{0, 0, 0, 0}));
}

TEST_F(TreeTest, DestroyTakesChildrenFirstAndLeavesStaleHandles) {
    HWND p = make("P", nullptr, {0, 0, 100, 100});
    HWND c1 = make("C1", p, {0, 0, 50, 50});
    HWND g1 = make("G1", c1, {0, 0, 10, 10});
    HWND c2 = make("C2", p, {50, 0, 100, 50});
    HWND other = make("other", nullptr, {0, 0, 5, 5});
    EXPECT_EQ(GetChildren(p), (std::vector<HWND>{c1, c2}));
    EXPECT_EQ(GetParent(g1), c1);
    EXPECT_EQ(GetParent(p), nullptr);
    // A timer and queued messages are set up inside and outside the subtree, to check that
    // destruction drops only the subtree's.
    ASSERT_TRUE(SetTimer(c2, 1, 10));
    ASSERT_TRUE(PostMessage(g1, WM_USER, 0, 0));
    ASSERT_TRUE(PostMessage(other, WM_USER + 1, 0, 0));

    ASSERT_TRUE(DestroyWindow(p));
    // Depth first with children before parents, and siblings in creation order: G1, then C1, then
    // C2, then P.
    EXPECT_EQ(destroyed, (std::vector<std::string>{"G1", "C1", "C2", "P"}));
    for (HWND h : {p, c1, g1, c2}) {
        EXPECT_FALSE(IsWindow(h));
        // Every call on a stale handle fails cleanly.
        EXPECT_FALSE(DestroyWindow(h));
        EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
        EXPECT_EQ(SendMessage(h, WM_USER, 0, 0), 0);
        EXPECT_FALSE(SetWindowText(h, "x"));
        EXPECT_EQ(GetWindowText(h), "");
        EXPECT_FALSE(ShowWindow(h, true));
        EXPECT_FALSE(MoveWindow(h, {0, 0, 1, 1}));
        EXPECT_FALSE(SetTimer(h, 1, 10));
        EXPECT_EQ(GetParent(h), nullptr);
        EXPECT_TRUE(GetChildren(h).empty());
        EXPECT_TRUE(GetWindowRect(h).empty());
        EXPECT_EQ(GetWindowThreadId(h), 0u);
        // A stale parent handle makes creation fail.
        EXPECT_EQ(CreateWindow({"orphan", h, {}, true, {}}), nullptr);
    }
    EXPECT_FALSE(KillTimer(c2, 1)) << "the timer went with its window";
    // The message queued for the destroyed child was dropped; the other one stays.
    MSG msg;
    // Only the message for other is left; one removing peek takes it, and the next finds none.
    ASSERT_TRUE(PeekMessage(&msg, true));
    EXPECT_EQ(msg.hwnd, other);
    EXPECT_EQ(msg.message, WM_USER + 1u);
    EXPECT_FALSE(PeekMessage(&msg, true));

    // Handles are never reused.
    HWND fresh = make("fresh", nullptr, {});
    for (HWND h : {p, c1, g1, c2}) EXPECT_NE(fresh, h);
}

TEST_F(TreeTest, DestroyDeliversDestroyOnTheOwnerThread) {
    PumpThread childOwner;
    HWND parent = make("parent", nullptr, {0, 0, 100, 100});
    HWND child = nullptr;
    ASSERT_TRUE(childOwner.run([&] { child = make("child", parent, {0, 0, 10, 10}); }));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(GetWindowThreadId(child), childOwner.id());
    ASSERT_TRUE(DestroyWindow(parent));
    EXPECT_EQ(destroyed, (std::vector<std::string>{"child", "parent"}));
    // Entries pair with destroyed by index: the child's WM_DESTROY ran on its owner thread, and
    // the parent's on the test thread.
    EXPECT_EQ(destroyThreads, (std::vector<ThreadId>{childOwner.id(), GetCurrentThreadId()}));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_TRUE(childOwner.stop());
}

TEST_F(TreeTest, MoveSendsSizeOnlyWhenTheSizeChanges) {
    HWND w = make("w", nullptr, {10, 10, 110, 60});
    // {10, 10, 110, 60} and {20, 30, 120, 80} are both 100 by 50, so no WM_SIZE is sent.
    ASSERT_TRUE(MoveWindow(w, {20, 30, 120, 80}));  // same size, new place
    EXPECT_TRUE(sizes.empty());
    EXPECT_EQ(GetWindowRect(w), (Rect{20, 30, 120, 80}));
    ASSERT_TRUE(MoveWindow(w, {0, 0, 320, 240}));
    ASSERT_EQ(sizes.size(), 1u);
    // The width 320 is in the low word and the height 240 in the high word.
    EXPECT_EQ(sizes[0], MAKELONG(320, 240));
    EXPECT_EQ(LOWORD(uintptr_t(sizes[0])), 320);
    EXPECT_EQ(HIWORD(uintptr_t(sizes[0])), 240);
    EXPECT_EQ(GetClientRect(w), (Rect{0, 0, 320, 240}));
}

TEST_F(TreeTest, ScreenAndVisibleRectangles) {
    HWND top = make("top", nullptr, {100, 100, 400, 300});
    // Offsetting {250, 150, 400, 250} by top's origin 100, 100 gives {350, 250, 500, 350}.
    // Clipping to top's {100, 100, 400, 300} leaves {350, 250, 400, 300}.
    HWND child = make("child", top, {250, 150, 400, 250});
    HWND inner = make("inner", child, {10, 10, 30, 30});
    HWND edge = make("edge", nullptr, {700, 500, 900, 700});
    HWND negative = make("negative", nullptr, {-50, -20, 50, 20});
    HWND hiddenTop = make("hiddenTop", nullptr, {0, 0, 200, 200}, false);
    // underHidden is itself visible, but its hidden ancestor makes its visible rectangle empty.
    HWND underHidden = make("underHidden", hiddenTop, {0, 0, 50, 50});

    struct Case {
        HWND hwnd;
        Rect screen;
        Rect visible;
    } cases[] = {
        {top, {100, 100, 400, 300}, {100, 100, 400, 300}},
        {child, {350, 250, 500, 350}, {350, 250, 400, 300}},  // cut by its parent
        {inner, {360, 260, 380, 280}, {360, 260, 380, 280}},
        {edge, {700, 500, 900, 700}, {700, 500, 800, 600}},   // cut by the desktop
        {negative, {-50, -20, 50, 20}, {0, 0, 50, 20}},
        {hiddenTop, {0, 0, 200, 200}, {}},
        {underHidden, {0, 0, 50, 50}, {}},                     // hidden ancestor
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetWindowRect(c.hwnd), c.screen) << GetWindowText(c.hwnd);
        EXPECT_EQ(GetVisibleScreenRect(c.hwnd), c.visible) << GetWindowText(c.hwnd);
    }
    EXPECT_FALSE(IsWindowVisible(underHidden));
    EXPECT_TRUE(IsWindowVisible(inner));

    ShowWindow(top, false);
    EXPECT_TRUE(GetVisibleScreenRect(inner).empty());
    EXPECT_FALSE(IsWindowVisible(inner));
    ShowWindow(top, true);
    MoveWindow(child, {0, 0, 150, 100});
    // child now sits at top's origin 100, 100, so inner's {10, 10, 30, 30} lands at {110, 110,
    // 130, 130}.
    EXPECT_EQ(GetVisibleScreenRect(inner), (Rect{110, 110, 130, 130}));
    // Moving the parent moves the children with it.
    MoveWindow(top, {200, 100, 500, 300});
    // top moved by 100 in x, and inner follows from 110 to 210.
    EXPECT_EQ(GetWindowRect(inner), (Rect{210, 110, 230, 130}));
    // Outside the parent entirely.
    MoveWindow(child, {400, 0, 500, 100});
    // child's left edge of 400 lies beyond top's width of 300, so nothing of inner shows.
    EXPECT_TRUE(GetVisibleScreenRect(inner).empty());
    // A smaller desktop clips more.
    Desktop::instance().resize(300, 200);
    // The 300 by 200 desktop cuts top's {200, 100, 500, 300} to {200, 100, 300, 200}.
    EXPECT_EQ(GetVisibleScreenRect(top), (Rect{200, 100, 300, 200}));
}

TEST_F(TreeTest, FindWindowAndWindowFromPoint) {
    HWND first = make("~qlix_sdk_test_state~", nullptr, {0, 0, 100, 100});
    HWND second = make("~qlix_sdk_test_state~", nullptr, {50, 50, 150, 150});
    HWND parent = make("parent", nullptr, {200, 200, 400, 400});
    HWND child = make("child title", parent, {10, 10, 110, 110});
    HWND grandchild = make("grandchild", child, {10, 10, 30, 30});
    HWND hiddenChild = make("hidden", parent, {150, 150, 200, 200}, false);

    // The test expects the later of two same-titled windows, the one on top.
    EXPECT_EQ(FindWindow("~qlix_sdk_test_state~"), second) << "the topmost match";
    EXPECT_EQ(FindWindow("child title"), nullptr) << "only top-level windows";
    EXPECT_EQ(FindWindow("~QLIX_SDK_TEST_STATE~"), nullptr) << "exact title";
    EXPECT_EQ(FindWindow("nothing"), nullptr);
    SetWindowText(parent, "renamed");
    EXPECT_EQ(FindWindow("renamed"), parent);
    DestroyWindow(second);
    // With second gone, the earlier match is found.
    EXPECT_EQ(FindWindow("~qlix_sdk_test_state~"), first);

    struct Case {
        Point at;
        HWND expected;
    } cases[] = {
        {{5, 5}, first},
        {{250, 250}, child},
        {{225, 225}, grandchild},
        {{205, 205}, parent},
        {{360, 360}, parent},  // hidden child does not count
        {{799, 599}, nullptr},
        {{-1, 5}, nullptr},
        {{5000, 5}, nullptr},
    };
    // child covers {210, 210, 310, 310} on screen, and grandchild covers {220, 220, 240, 240}. So
    // 250 hits child, 225 hits grandchild, and 205 hits only parent. 360 falls in the hidden
    // child's {350, 350, 400, 400} and resolves to parent. 799, 599 lies on the desktop with no
    // window, and the last two points lie off it.
    for (const auto& c : cases) {
        EXPECT_EQ(WindowFromPoint(c.at), c.expected) << c.at.x << "," << c.at.y;
    }
    EXPECT_TRUE(IsWindow(hiddenChild));
}

TEST_F(TreeTest, WindowDataAndTitle) {
    HWND w = make("data", nullptr, {});
    // A new window's data starts at 0.
    EXPECT_EQ(GetWindowData(w), 0);
    EXPECT_TRUE(SetWindowData(w, 0x5a5a));
    EXPECT_EQ(GetWindowData(w), 0x5a5a);
    // The bytes must come back unchanged.
    EXPECT_TRUE(SetWindowText(w, "\xE8\xA7\x86\xE9\xA2\x91"));  // UTF-8 titles kept as they are
    EXPECT_EQ(GetWindowText(w), "\xE8\xA7\x86\xE9\xA2\x91");
    DestroyWindow(w);
    // After destruction, setting fails and reading gives 0.
    EXPECT_FALSE(SetWindowData(w, 1));
    EXPECT_EQ(GetWindowData(w), 0);
}

TEST_F(TreeTest, ThreadExitTakesItsWindows) {
    HWND parent = make("parent", nullptr, {0, 0, 100, 100});
    HWND orphaned = nullptr, owned = nullptr;
    // The worker creates one top-level window and one child under the test thread's parent, then
    // ends. Both must go with it, while the parent survives and loses the child.
    std::thread t([&] {
        owned = CreateWindow({"worker window", nullptr, {}, true, {}});
        orphaned = CreateWindow({"worker child", parent, {}, true, {}});
    });
    t.join();
    EXPECT_FALSE(IsWindow(owned));
    EXPECT_FALSE(IsWindow(orphaned));
    EXPECT_TRUE(GetChildren(parent).empty());
    EXPECT_TRUE(IsWindow(parent));
}
