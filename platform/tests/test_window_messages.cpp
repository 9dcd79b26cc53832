// Messages between threads: sends, posts, quits and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "PumpThread.h"
#include "platform/Window.h"

using namespace platform;
using platform_test::Gate;
using platform_test::kWait;
using platform_test::PumpThread;
using platform_test::waitUntil;

namespace {

// The doubling happens in Recorder::proc before any extra callback runs, so a reply of twice the
// wParam shows that the owner's procedure really handled the send.
constexpr uint32_t kEcho = WM_USER + 1;   // returns wParam * 2
// Recorder answers kPing with 0. Tests use it as a plain posted message, or give it an extra
// callback that keeps the owner busy.
constexpr uint32_t kPing = WM_USER + 2;
// Posted after everything else, so once it is dispatched every earlier post has been handled.
constexpr uint32_t kMarker = WM_USER + 3;

// Resets the global window system both before and after each test, so windows, queues and timers
// from one test cannot reach the next.
class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override { ResetWindowSystemForTests(); }
    void TearDown() override { ResetWindowSystemForTests(); }
};

// Records (thread, message, wParam) of everything its window receives.
struct Recorder {
    struct Entry {
        // Filled from GetCurrentThreadId inside the procedure. This is how tests prove which
        // thread ran it.
        ThreadId thread;
        uint32_t message;
        uintptr_t wParam;
    };
    // Mutable so that the const of() can lock it. The procedure runs on owner threads while the
    // test thread reads entries.
    mutable std::mutex mutex;
    std::vector<Entry> entries;

    // The returned procedure captures this, so the Recorder must outlive every window built with
    // it. Each call is logged under the lock first. kEcho is then answered without consulting
    // extra. Other messages go to extra when one is set, and otherwise return 0. The lock is
    // released before extra runs, so an extra that blocks does not stop of() from reading.
    WndProc proc(std::function<intptr_t(uint32_t, uintptr_t)> extra = {}) {
        return [this, extra](HWND, uint32_t m, uintptr_t w, intptr_t) -> intptr_t {
            {
                std::lock_guard<std::mutex> lock(mutex);
                entries.push_back({GetCurrentThreadId(), m, w});
            }
            if (m == kEcho) return intptr_t(w * 2);
            return extra ? extra(m, w) : 0;
        };
    }
    // Returns a filtered copy in arrival order, taken under the lock. Later calls may see more
    // entries while the owner keeps pumping.
    std::vector<Entry> of(uint32_t message) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Entry> out;
        for (const auto& e : entries) {
            if (e.message == message) out.push_back(e);
        }
        return out;
    }
};

// Runs CreateWindow on the pump thread so that thread owns the window. EXPECT is used because
// gtest's ASSERT macros only work in functions returning void. If run fails, the null hwnd is
// returned.
HWND createOn(PumpThread& thread, const WindowDesc& desc) {
    HWND hwnd = nullptr;
    EXPECT_TRUE(thread.run([&] { hwnd = CreateWindow(desc); }));
    return hwnd;
}

}  // namespace

// The example numbers are 21 echoed to 42 through SendMessage and 5 echoed to 10 through
// SendMessageTimeout.
TEST_F(MessagesTest, SendFromAnotherThreadRunsOnTheOwnerAndReturnsTheResult) {
    Recorder rec;
    PumpThread owner;
    HWND hwnd = createOn(owner, {"owner", nullptr, {0, 0, 10, 10}, true, rec.proc()});
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(GetWindowThreadId(hwnd), owner.id());
    // The sender must be a different thread, or this test would only cover the direct call.
    EXPECT_NE(owner.id(), GetCurrentThreadId());

    EXPECT_EQ(SendMessage(hwnd, kEcho, 21, 0), 42);
    intptr_t result = 0;
    EXPECT_TRUE(SendMessageTimeout(hwnd, kEcho, 5, 0, 5000, &result));
    EXPECT_EQ(result, 10);
    const auto seen = rec.of(kEcho);
    ASSERT_EQ(seen.size(), 2u);
    // Two entries, one per send, and both must name the owner thread.
    for (const auto& e : seen) EXPECT_EQ(e.thread, owner.id());

    // From the owner thread itself the procedure is called directly.
    Recorder local;
    // This window is owned by the test thread, so no pump is needed for it.
    HWND mine = CreateWindow({"mine", nullptr, {0, 0, 10, 10}, true, local.proc()});
    EXPECT_EQ(SendMessage(mine, kEcho, 4, 0), 8);
    ASSERT_EQ(local.of(kEcho).size(), 1u);
    EXPECT_EQ(local.of(kEcho)[0].thread, GetCurrentThreadId());
    // A null handle gives 0 and reaches no procedure.
    EXPECT_EQ(SendMessage(nullptr, kEcho, 4, 0), 0);
    EXPECT_TRUE(owner.stop());
}

TEST_F(MessagesTest, SenderWaitsUntilTheOwnerPumps) {
    Recorder rec;
    Gate created, startPumping;
    HWND hwnd = nullptr;
    // The owner makes its window, then holds off pumping until the gate opens.
    PumpThread owner([&] {
        // hwnd is a plain variable written on the owner thread. The test thread reads it only
        // after created opens.
        hwnd = CreateWindow({"late pump", nullptr, {0, 0, 5, 5}, true, rec.proc()});
        created.open();
        startPumping.wait();
    });
    ASSERT_TRUE(created.wait());
    ASSERT_NE(hwnd, nullptr);

    std::atomic<bool> returned{false};
    std::atomic<intptr_t> result{-1};
    std::thread sender([&] {
        result = SendMessage(hwnd, kEcho, 50, 0);
        returned = true;
    });
    // The 150 ms sleep gives the sender time to block. An early return would show as returned
    // being true or as an echo in rec.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(returned) << "SendMessage returned before the owner handled it";
    EXPECT_TRUE(rec.of(kEcho).empty());

    // Lets the owner enter its pump, which must then handle the pending send.
    startPumping.open();
    if (!waitUntil([&] { return returned.load(); })) {
        sender.detach();  // stuck for good: fail now rather than hang the run
        FAIL() << "SendMessage never returned";
    }
    sender.join();
    EXPECT_EQ(result, 100);
    ASSERT_EQ(rec.of(kEcho).size(), 1u);
    EXPECT_EQ(rec.of(kEcho)[0].thread, owner.id());
    EXPECT_TRUE(owner.stop());
}

// Each thread, while blocked in SendMessage, must still handle sends addressed to it, or both
// threads would wait forever.
TEST_F(MessagesTest, ThreadsSendingToEachOtherDoNotDeadlock) {
    constexpr uint32_t kGo = WM_USER + 10, kAsk = WM_USER + 11;
    PumpThread a, b;
    std::atomic<HWND> wa{nullptr}, wb{nullptr};
    std::atomic<intptr_t> resultA{0}, resultB{0};
    std::atomic<int> done{0};
    // On kGo the procedure sends kAsk to the other window and stores the reply. On kAsk it answers
    // with its own constant. The other handle is read through an atomic at send time, because wb
    // does not exist yet when A's procedure is built.
    auto makeProc = [&](std::atomic<HWND>* other, std::atomic<intptr_t>* out, intptr_t answer) {
        return [=, &done](HWND, uint32_t m, uintptr_t, intptr_t) -> intptr_t {
            if (m == kGo) {
                *out = SendMessage(other->load(), kAsk, 0, 0);
                ++done;
            }
            return m == kAsk ? answer : 0;
        };
    };
    // A asks B, so resultA receives B's answer 222, and B's resultB receives A's 111.
    ASSERT_TRUE(a.run([&] { wa = CreateWindow({"a", nullptr, {}, true, makeProc(&wb, &resultA, 111)}); }));
    ASSERT_TRUE(b.run([&] { wb = CreateWindow({"b", nullptr, {}, true, makeProc(&wa, &resultB, 222)}); }));
    // Both start sending to each other at the same moment.
    ASSERT_TRUE(PostMessage(wa, kGo, 0, 0));
    ASSERT_TRUE(PostMessage(wb, kGo, 0, 0));
    // Each kGo handler counts only after its send has returned, so done reaching 2 means neither
    // send stayed blocked.
    ASSERT_TRUE(waitUntil([&] { return done.load() == 2; })) << "deadlock";
    EXPECT_EQ(resultA, 222);
    EXPECT_EQ(resultB, 111);

    // Nested: the main thread sends to A, A sends to B, B sends back to A while A waits.
    constexpr uint32_t kChain = WM_USER + 12, kHop = WM_USER + 13, kLeaf = WM_USER + 14;
    // Trace: main sends kChain to ca on A, and A sends kHop to cb on B. B sends kLeaf back to ca
    // while A is blocked, and A must handle it inside its wait. That gives 10, then 11 from B,
    // then 12 from A.
    HWND ca = nullptr, cb = nullptr;
    ASSERT_TRUE(a.run([&] {
        // Captures cb by reference; it is still null here but is read only when kChain arrives,
        // after both windows exist.
        ca = CreateWindow({"ca", nullptr, {}, true, [&](HWND, uint32_t m, uintptr_t, intptr_t) -> intptr_t {
                               if (m == kChain) return SendMessage(cb, kHop, 0, 0) + 1;
                               if (m == kLeaf) return 10;
                               return 0;
                           }});
    }));
    ASSERT_TRUE(b.run([&] {
        cb = CreateWindow({"cb", nullptr, {}, true, [&](HWND, uint32_t m, uintptr_t, intptr_t) -> intptr_t {
                               return m == kHop ? SendMessage(ca, kLeaf, 0, 0) + 1 : 0;
                           }});
    }));
    intptr_t chained = 0;
    // The 10 s timeout turns a deadlock into a failure instead of a hang.
    ASSERT_TRUE(SendMessageTimeout(ca, kChain, 0, 0, 10000, &chained));
    EXPECT_EQ(chained, 12);
    EXPECT_TRUE(a.stop());
    EXPECT_TRUE(b.stop());
}

TEST_F(MessagesTest, OwnerExitReleasesWaitingSenderWithZero) {
    Recorder rec;
    Gate created, exitNow;
    HWND hwnd = nullptr;
    ThreadId ownerId = 0;
    // A plain std::thread, not a PumpThread, so nothing ever pumps this queue.
    std::thread owner([&] {
        hwnd = CreateWindow({"dies", nullptr, {}, true, rec.proc()});
        ownerId = GetCurrentThreadId();
        created.open();
        exitNow.wait();  // ends without ever pumping
    });
    ASSERT_TRUE(created.wait());

    std::atomic<bool> returned{false};
    std::atomic<intptr_t> result{-1};
    std::thread sender([&] {
        result = SendMessage(hwnd, kEcho, 7, 0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(returned) << "sender did not wait for the owner";
    exitNow.open();
    // Joining first means the sender can only have been released by the thread's exit.
    owner.join();
    if (!waitUntil([&] { return returned.load(); })) {
        sender.detach();  // stuck for good: fail now rather than hang the run
        FAIL() << "sender hangs after the owner ended";
    }
    sender.join();
    // 0 rather than 14, because the procedure never ran.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(rec.of(kEcho).empty());

    // The thread's windows and queue went with it.
    EXPECT_FALSE(IsWindow(hwnd));
    // The id is still known but no longer alive, so thread posts to it fail.
    EXPECT_FALSE(IsThreadAlive(ownerId));
    EXPECT_FALSE(PostThreadMessage(ownerId, WM_USER, 0, 0));
    EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
    // Once the owner is gone the send returns at once with 0 instead of blocking.
    EXPECT_EQ(SendMessage(hwnd, kEcho, 1, 0), 0);
}

// The owner stays alive and never pumps, so only DestroyWindow can release the pending send with
// 0.
TEST_F(MessagesTest, DestroyedWindowReleasesWaitingSenderWithZero) {
    Recorder rec;
    Gate created, destroyNow, destroyed, senderDone;
    HWND hwnd = nullptr;
    std::thread owner([&] {
        hwnd = CreateWindow({"victim", nullptr, {}, true, rec.proc()});
        created.open();
        destroyNow.wait();
        DestroyWindow(hwnd);  // before pumping: the pending send must not reach the procedure
        destroyed.open();
        senderDone.wait();  // stays alive without pumping: only the destroy may release the sender
    });
    ASSERT_TRUE(created.wait());
    std::atomic<bool> returned{false};
    std::atomic<intptr_t> result{-1};
    std::thread sender([&] {
        result = SendMessage(hwnd, kEcho, 9, 0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(returned);
    destroyNow.open();
    EXPECT_TRUE(destroyed.wait());
    // Measured before senderDone opens, while the owner is still alive and not pumping.
    const bool released = waitUntil([&] { return returned.load(); }, std::chrono::seconds(5));
    senderDone.open();
    owner.join();
    EXPECT_TRUE(released) << "the sender waited past the destruction of the window";
    // Covers a sender that was released only when the owner exited. Joining it while it is still
    // stuck would hang the run.
    if (!waitUntil([&] { return returned.load(); })) {
        sender.detach();  // stuck for good: fail now rather than hang the run
        FAIL() << "SendMessage never returned";
    }
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(rec.of(kEcho).empty());
    // The procedure still received exactly one WM_DESTROY, though the pending echo never reached
    // it.
    EXPECT_EQ(rec.of(WM_DESTROY).size(), 1u);
}

TEST_F(MessagesTest, SendMessageTimeoutGivesUpAndTheMessageIsDropped) {
    Recorder rec;
    Gate pump;
    PumpThread owner;
    HWND hwnd = nullptr;
    ASSERT_TRUE(owner.run([&] {
        // The extra callback blocks the owner inside kPing's dispatch, so it cannot take sends
        // until pump opens.
        hwnd = CreateWindow({"slow", nullptr, {}, true, rec.proc([&](uint32_t m, uintptr_t) -> intptr_t {
                                 if (m == kPing) pump.wait();  // busy until the gate opens
                                 return 0;
                             })});
    }));
    ASSERT_TRUE(PostMessage(hwnd, kPing, 0, 0));  // keeps the owner busy
    // Waits until kPing is logged, which proves the owner is inside the blocking handler before
    // the timed send starts.
    ASSERT_TRUE(waitUntil([&] { return rec.of(kPing).size() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    // Seeded with 77 so the test can see SendMessageTimeout overwrite it with 0 on timeout.
    intptr_t result = 77;
    EXPECT_FALSE(SendMessageTimeout(hwnd, kEcho, 3, 0, 200, &result));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The 190 ms bound leaves 10 ms of slack under the 200 ms timeout for clock granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(result, 0);

    pump.open();
    // Runs after kPing returns. If the timed-out send with wParam 3 were still queued, it would
    // also be logged and the count would be 2.
    EXPECT_EQ(SendMessage(hwnd, kEcho, 4, 0), 8);  // the owner is free again
    const auto echoes = rec.of(kEcho);
    ASSERT_EQ(echoes.size(), 1u) << "the timed-out message still ran";
    EXPECT_EQ(echoes[0].wParam, 4u);
    EXPECT_TRUE(owner.stop());
}

TEST_F(MessagesTest, PostedMessagesArriveInOrder) {
    Recorder rec;
    PumpThread owner;
    Gate last;
    HWND hwnd = createOn(owner, {"order", nullptr, {}, true, rec.proc([&](uint32_t m, uintptr_t) -> intptr_t {
                                     if (m == kMarker) last.open();
                                     return 0;
                                 })});
    ASSERT_NE(hwnd, nullptr);
    // Two posting threads: each one's messages keep their order.
    auto poster = [hwnd](uintptr_t base) {
        // Each poster posts 200 kPing messages with wParam from base to base + 199. Bases 0 and
        // 1000 keep the ranges apart, so a wParam under 1000 identifies the first poster.
        for (uintptr_t i = 0; i < 200; ++i) PostMessage(hwnd, kPing, base + i, 0);
    };
    std::thread p1(poster, 0), p2(poster, 1000);
    p1.join();
    p2.join();
    // Posted after both joins, so it queues behind all 400 pings.
    ASSERT_TRUE(PostMessage(hwnd, kMarker, 0, 0));
    ASSERT_TRUE(last.wait());
    const auto pings = rec.of(kPing);
    ASSERT_EQ(pings.size(), 400u);
    // The two posters may interleave freely. Only each one's own sequence must come out
    // consecutive.
    uintptr_t next1 = 0, next2 = 1000;
    for (const auto& e : pings) {
        EXPECT_EQ(e.thread, owner.id());
        if (e.wParam < 1000) {
            EXPECT_EQ(e.wParam, next1++);
        } else {
            EXPECT_EQ(e.wParam, next2++);
        }
    }
    EXPECT_TRUE(owner.stop());
}

TEST_F(MessagesTest, QuitPostedBeforeTheTargetPumpsIsDelivered) {
    Gate published, startPump;
    std::atomic<ThreadId> id{0};
    std::vector<uint32_t> seen;
    int exitCode = -1;
    std::thread target([&] {
        // GetCurrentThreadId is called, but no message function runs until startPump opens.
        id = GetCurrentThreadId();  // known, but no queue was asked for
        published.open();
        startPump.wait();
        MSG msg;
        // GetMessage returns false on WM_QUIT and leaves it in msg, so exitCode comes from the
        // quit's wParam of 3. The guard caps the loop at 100 messages.
        for (int guard = 0; guard < 100 && GetMessage(&msg); ++guard) seen.push_back(msg.message);
        exitCode = int(msg.wParam);
    });
    ASSERT_TRUE(published.wait());
    EXPECT_TRUE(IsThreadAlive(id));
    EXPECT_TRUE(PostThreadMessage(id, WM_USER + 5, 0, 0));
    EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 3, 0));
    EXPECT_TRUE(PostThreadMessage(id, WM_USER + 6, 0, 0));  // after the quit: never read
    startPump.open();
    target.join();
    // Only the message posted before the quit is read.
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_USER + 5}));
    EXPECT_EQ(exitCode, 3);
    EXPECT_FALSE(IsThreadAlive(id));
    // After the thread ends, posting to its id fails.
    EXPECT_FALSE(PostThreadMessage(id, WM_QUIT, 0, 0));
    EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0u, WM_QUIT, 0, 0));
}

// The quit from PostQuitMessage waits behind posted messages, even those posted after it.
TEST_F(MessagesTest, PostQuitMessageComesAfterPostedMessages) {
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 1, 0, 0);
    PostQuitMessage(5);
    PostMessage(nullptr, WM_USER + 2, 0, 0);  // null window: a thread message to ourselves
    MSG msg;
    ASSERT_TRUE(GetMessage(&msg));
    EXPECT_EQ(msg.message, WM_USER + 1u);
    ASSERT_TRUE(GetMessage(&msg));
    EXPECT_EQ(msg.message, WM_USER + 2u);
    EXPECT_EQ(msg.hwnd, nullptr);
    // A false result means the quit arrived. msg carries WM_QUIT and exit code 5.
    EXPECT_FALSE(GetMessage(&msg));
    EXPECT_EQ(msg.message, uint32_t(WM_QUIT));
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_FALSE(PeekMessage(&msg, true)) << "the quit is delivered once";
}

// Sends from another thread are handled inside WaitMessage and PeekMessage on the owner without
// showing up as posted messages.
TEST_F(MessagesTest, PeekAndWaitHandleSentMessages) {
    Recorder rec;
    HWND hwnd = CreateWindow({"peek", nullptr, {}, true, rec.proc()});
    std::atomic<intptr_t> result{-1};
    std::thread sender([&] { result = SendMessage(hwnd, kEcho, 30, 0); });
    // WaitMessage handles the send while waiting; no posted message arrives.
    EXPECT_TRUE(waitUntil([&] {
        // The return value is ignored; only the send's result ends the poll.
        WaitMessage(20);
        return result.load() == 60;
    }));
    sender.join();
    // With the send finished and nothing posted, WaitMessage reports false.
    EXPECT_FALSE(WaitMessage(30));

    std::thread sender2([&] { result = SendMessage(hwnd, kEcho, 8, 0); });
    EXPECT_TRUE(waitUntil([&] {
        MSG msg;
        // The false argument leaves posted messages queued, yet the pending send is still handled.
        PeekMessage(&msg, false);
        return result.load() == 16;
    }));
    sender2.join();

    PostMessage(hwnd, kPing, 1, 0);
    MSG msg;
    // Peeking with false leaves kPing queued, so the removing peek after it still finds it.
    ASSERT_TRUE(PeekMessage(&msg, false));
    ASSERT_TRUE(PeekMessage(&msg, true));
    EXPECT_EQ(msg.message, kPing);
    EXPECT_EQ(msg.hwnd, hwnd);
    EXPECT_EQ(msg.wParam, 1u);
    // Recorder returns 0 for kPing, and the dispatch passes that reply through.
    EXPECT_EQ(DispatchMessage(&msg), 0);
    EXPECT_EQ(rec.of(kPing).size(), 1u);
    MSG none;
    EXPECT_FALSE(PeekMessage(&none, true));
    // A hand-built MSG is dispatched straight to the procedure, so 6 is echoed as 12.
    MSG echo{hwnd, kEcho, 6, 0, 0};
    EXPECT_EQ(DispatchMessage(&echo), 12);
    MSG threadMsg{nullptr, kEcho, 6, 0, 0};
    // With no window, dispatch reaches no procedure and returns 0.
    EXPECT_EQ(DispatchMessage(&threadMsg), 0);
    EXPECT_TRUE(WaitMessage(0) == false);
}

TEST_F(MessagesTest, TimersFireRepeatedlyAndStopAfterKill) {
    std::atomic<int> fast{0}, slow{0};
    std::atomic<ThreadId> firedOn{0};
    PumpThread owner;
    HWND hwnd = createOn(owner, {"timers", nullptr, {}, true,
                                 [&](HWND, uint32_t m, uintptr_t w, intptr_t) -> intptr_t {
                                     if (m == WM_TIMER && w == 1) ++fast;
                                     if (m == WM_TIMER && w == 2) ++slow;
                                     // Keeps the thread of the last tick. SetTimer is called from
                                     // the test thread, but ticks must arrive on the owner.
                                     if (m == WM_TIMER) firedOn = GetCurrentThreadId();
                                     return 0;
                                 }});
    ASSERT_NE(hwnd, nullptr);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetTimer(hwnd, 1, 20));
    ASSERT_TRUE(SetTimer(hwnd, 2, 60));
    // Four ticks of the 60 ms timer are awaited; the 20 ms timer should tick about three times as
    // often meanwhile.
    ASSERT_TRUE(waitUntil([&] { return slow.load() >= 4; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Four periods of 60 ms cannot pass in less than 240 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(230));
    EXPECT_GE(fast.load(), slow.load()) << "the 20 ms timer fired less often than the 60 ms one";
    EXPECT_EQ(firedOn.load(), owner.id());

    ASSERT_TRUE(KillTimer(hwnd, 1));
    // A second kill of the same id reports false.
    EXPECT_FALSE(KillTimer(hwnd, 1));
    const int afterKill = fast.load();
    const int slowBefore = slow.load();
    // The other timer keeps running; the killed one stays silent meanwhile.
    ASSERT_TRUE(waitUntil([&] { return slow.load() >= slowBefore + 3; }));
    EXPECT_LE(fast.load(), afterKill + 1);  // at most one already taken from the queue
    EXPECT_TRUE(owner.stop());
}

TEST_F(MessagesTest, GetMessageWakesForADueTimer) {
    HWND hwnd = CreateWindow({"main timer", nullptr, {}, true, {}});
    ASSERT_TRUE(SetTimer(hwnd, 42, 30));
    // A watchdog turns a wait that never wakes into a failure instead of a hang.
    const ThreadId me = GetCurrentThreadId();
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        waitUntil([&] { return finished.load(); }, std::chrono::seconds(5));
        // If the timer never wakes GetMessage, this post does after 5 s. The message checks then
        // fail instead of the test hanging.
        if (!finished) PostThreadMessage(me, WM_USER + 99, 0, 0);
    });
    MSG msg;
    ASSERT_TRUE(GetMessage(&msg));
    finished = true;
    watchdog.join();
    EXPECT_EQ(msg.message, uint32_t(WM_TIMER));
    EXPECT_EQ(msg.hwnd, hwnd);
    EXPECT_EQ(msg.wParam, 42u);
    // Posted messages come before a due timer.
    PostMessage(hwnd, WM_USER + 7, 0, 0);
    // 40 ms is longer than the 30 ms period, so the timer is due when GetMessage runs, yet the
    // post is returned first.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(GetMessage(&msg));
    EXPECT_EQ(msg.message, WM_USER + 7u);
    ASSERT_TRUE(GetMessage(&msg));
    EXPECT_EQ(msg.message, uint32_t(WM_TIMER));

    // A timer needs a window; a null handle is refused.
    EXPECT_FALSE(SetTimer(nullptr, 1, 10));
    DestroyWindow(hwnd);  // kills its timers
    EXPECT_FALSE(KillTimer(hwnd, 42));
    // With the timer gone and nothing queued, an 80 ms wait, longer than two periods, reports
    // false.
    EXPECT_FALSE(WaitMessage(80));
}

TEST_F(MessagesTest, ManySendersAtOnce) {
    PumpThread owner;
    std::atomic<int> handled{0};
    HWND hwnd = createOn(owner, {"busy", nullptr, {}, true,
                                 [&](HWND, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
                                     if (m != kEcho) return 0;
                                     ++handled;
                                     return intptr_t(w) + l;
                                 }});
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Each reply must equal the sender's own wParam plus lParam. For example, thread 2
                // at i = 5 expects 2005, so replies mixed up between concurrent senders would be
                // counted in wrong.
                if (SendMessage(hwnd, kEcho, uintptr_t(i), t * 1000) != i + t * 1000) ++wrong;
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(wrong.load(), 0);
    // 4 threads times 300 sends.
    EXPECT_EQ(handled.load(), 1200);
    EXPECT_TRUE(owner.stop());
}
