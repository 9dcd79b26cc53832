// The timer queue: periodic calls on its own thread, cancellation, shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "networklib/MyEventHandler.h"
#include "networklib/MyTimerQueue.h"
#include "platform/DebugSink.h"
#include "testsupport/Wait.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Clock;
using testsupport::MsSince;
using testsupport::WaitUntil;

// Watch period for "nothing more happens" checks.
constexpr milliseconds kQuiet(300);

// Records every call: when, with which argument, on which thread.
class RecordingHandler : public CMyEventHandler {
public:
    // Records the time, argument and thread under m_Lock, then runs m_OnCall outside the lock so a
    // callback can call back into the queue without holding it. The call count is raised last, so
    // a waiter that sees Calls() reach n also sees n recorded times and the effects of n
    // callbacks.
    int HandleTimeout(void* arg) override {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Times.push_back(Clock::now());
            m_Args.push_back(arg);
            // Overwritten on every call, so it holds the thread of the latest call only.
            m_Thread = std::this_thread::get_id();
        }
        if (m_OnCall) {
            m_OnCall(arg);
        }
        m_nCalls.fetch_add(1);
        return 0;
    }

    // Read without the lock, so WaitUntil predicates can poll it cheaply from the test thread.
    int Calls() const { return m_nCalls.load(); }
    // Returns a copy taken under the lock, so the caller can look at it while the timer thread
    // keeps appending.
    std::vector<Clock::time_point> Times() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Times;
    }
    std::vector<void*> Args() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Args;
    }
    std::thread::id Thread() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Thread;
    }

    std::function<void(void*)> m_OnCall;  // runs on the timer thread, set before adding

private:
    // Kept apart from the vectors so polling the count never waits on m_Lock.
    std::atomic<int> m_nCalls{0};
    std::mutex m_Lock;
    std::vector<Clock::time_point> m_Times;
    std::vector<void*> m_Args;
    std::thread::id m_Thread;
};

// Each case expects the first call no sooner than delay plus interval after AddTimer: {0, 200}
// gives at least 199 ms and {300, 200} at least 499 ms, counting the one millisecond of slack.
TEST(MyTimerQueue, FirstCallComesAfterDelayPlusIntervalThenEveryInterval) {
    struct Case {
        int delay;
        int interval;
    };
    const Case cases[] = {{0, 200}, {300, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "delay " << c.delay << ", interval " << c.interval);
        // A fresh queue per case, so ids and the timer thread start over each time.
        CMyTimerQueue queue;
        ASSERT_EQ(queue.Open(), 0);
        RecordingHandler handler;
        int cookie = 0;
        const auto added = Clock::now();
        ASSERT_GE(queue.AddTimer(&handler, &cookie, c.delay, c.interval), 0);
        // Four calls give three gaps to check below.
        ASSERT_TRUE(WaitUntil([&] { return handler.Calls() >= 4; }));
        // The handler is declared after the queue and so is destroyed first; closing here stops
        // calls into it before that.
        EXPECT_EQ(queue.Close(), 0);

        const auto times = handler.Times();
        ASSERT_GE(times.size(), 4u);
        // The wall clock counts whole milliseconds, so allow one of slack.
        const int64_t first = std::chrono::duration_cast<milliseconds>(times[0] - added).count();
        EXPECT_GE(first, c.delay + c.interval - 1);
        // The upper bound only catches a call that never came on time at all.
        EXPECT_LT(first, c.delay + c.interval + 5000);
        // The queue measures each interval from the moment it decided to fire,
        // the handler records a little later; on a busy machine (or under a
        // sanitizer) that delay varies by a few milliseconds from call to call.
        constexpr int kSchedulingSlack = 25;
        // With an interval of 200 and the slack of 25, each gap must be at least 175 ms; only a
        // lower bound is checked, so late calls on a loaded machine pass.
        for (size_t i = 1; i < times.size(); ++i) {
            const int64_t gap = std::chrono::duration_cast<milliseconds>(times[i] - times[i - 1]).count();
            EXPECT_GE(gap, c.interval - kSchedulingSlack) << "call " << i;
        }
        // Every call receives the argument pointer given to AddTimer.
        for (void* arg : handler.Args()) {
            EXPECT_EQ(arg, &cookie);
        }
        // Calls come on the queue's own thread, not on the thread that added the timer.
        EXPECT_NE(handler.Thread(), std::this_thread::get_id());
    }
}

TEST(MyTimerQueue, DueTimersFireInIdOrderWithinARound) {
    CMyTimerQueue queue;
    std::mutex lock;
    std::vector<int> order;
    RecordingHandler handlers[3];
    int ids[3];
    // Added before the thread runs and already overdue when it starts, so the
    // first round finds all three due.
    for (int i = 0; i < 3; ++i) {
        // i is captured by value so each handler records its own index; the mutex guards order
        // because the timer thread writes it while the test thread polls it.
        handlers[i].m_OnCall = [&, i](void*) {
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(i);
        };
        // By the rule of the first test the first due time is delay plus interval, here -70000 +
        // 60000 = -10000 ms, ten seconds in the past, so all three are due at once; the 60 s
        // interval keeps a second round out of the test.
        ids[i] = queue.AddTimer(&handlers[i], nullptr, -70000, 60000);
    }
    // Ids are handed out from 0 in the order of adding, even before Open starts the thread.
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 2);
    ASSERT_EQ(queue.Open(), 0);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return order.size() == 3;
    }));
    queue.Close();
    // Within one round, due timers fire in id order.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(MyTimerQueue, BadArgumentsAreRefused) {
    CMyTimerQueue queue;
    RecordingHandler handler;
    // A null handler and a negative interval are refused with -3; an interval of 0 is accepted
    // elsewhere in these tests.
    EXPECT_EQ(queue.AddTimer(nullptr, nullptr, 0, 100), -3);
    EXPECT_EQ(queue.AddTimer(&handler, nullptr, 0, -1), -3);
    EXPECT_EQ(queue.AddTimer(&handler, nullptr, 0, 100), 0);  // refusals used no id
    // DelTimer gives 0 for a removed timer, a timer already removed and an id never handed out
    // alike, so its result cannot tell whether the timer existed. These calls also work on a queue
    // that was never opened.
    EXPECT_EQ(queue.DelTimer(0), 0);
    EXPECT_EQ(queue.DelTimer(0), 0);    // already removed
    EXPECT_EQ(queue.DelTimer(12345), 0);  // never existed
}

TEST(MyTimerQueue, DelTimerStopsCallsAtOnce) {
    CMyTimerQueue queue;
    ASSERT_EQ(queue.Open(), 0);
    RecordingHandler stopped;
    RecordingHandler kept;
    // A delay of 0 and an interval of 10 make the first call due about 10 ms after adding.
    const int id = queue.AddTimer(&stopped, nullptr, 0, 10);
    queue.AddTimer(&kept, nullptr, 0, 10);
    // Deleting only after three calls makes the deletion land while the timer is actively firing.
    ASSERT_TRUE(WaitUntil([&] { return stopped.Calls() >= 3; }));
    EXPECT_EQ(queue.DelTimer(id), 0);
    // A call in progress has finished when DelTimer returns; none follows.
    const int atDelete = stopped.Calls();
    const int keptAtDelete = kept.Calls();
    // Five more calls of the kept timer, about 50 ms, give the deleted one many chances to fire if
    // it were still scheduled.
    EXPECT_TRUE(WaitUntil([&] { return kept.Calls() >= keptAtDelete + 5; }));
    EXPECT_EQ(stopped.Calls(), atDelete);
    queue.Close();
}

TEST(MyTimerQueue, HandlerMayCancelItselfOrALaterTimer) {
    CMyTimerQueue queue;
    RecordingHandler self;
    RecordingHandler later;
    RecordingHandler steady;
    int selfId = -1;
    int laterId = -1;
    self.m_OnCall = [&](void*) {
        // This runs on the timer thread inside this timer's own call; the test needs DelTimer to
        // return here, or steady would never reach five calls.
        queue.DelTimer(selfId);
        queue.DelTimer(laterId);  // due in the same round, right behind this one
    };
    // All overdue at the first round; the steady one shows the thread goes on.
    selfId = queue.AddTimer(&self, nullptr, -10000, 10);
    laterId = queue.AddTimer(&later, nullptr, -10000, 10);
    queue.AddTimer(&steady, nullptr, -10000, 10);
    ASSERT_EQ(queue.Open(), 0);
    ASSERT_TRUE(WaitUntil([&] { return steady.Calls() >= 5; }));
    queue.Close();
    // self fired once: its own deletion held before its next due time, and later was removed
    // before its turn in the same round.
    EXPECT_EQ(self.Calls(), 1);
    EXPECT_EQ(later.Calls(), 0);
}

TEST(MyTimerQueue, HandlerMayAddTimers) {
    CMyTimerQueue queue;
    RecordingHandler adder;
    RecordingHandler added;
    // Atomic because the timer thread writes it and the test thread reads it at the end.
    std::atomic<int> addedId{-1};
    adder.m_OnCall = [&](void*) {
        // The check makes the callback add only one timer, however often it runs.
        if (addedId.load() == -1) {
            addedId = queue.AddTimer(&added, nullptr, 0, 10);
        }
    };
    const int adderId = queue.AddTimer(&adder, nullptr, 0, 10);
    ASSERT_EQ(queue.Open(), 0);
    ASSERT_TRUE(WaitUntil([&] { return added.Calls() >= 3; }));
    queue.Close();
    // Ids keep counting across threads: the timer added from the callback gets the next id after
    // the adder's.
    EXPECT_EQ(addedId.load(), adderId + 1);
}

TEST(MyTimerQueue, NewEarlierTimerIsNotHeldUpByALaterOne) {
    CMyTimerQueue queue;
    RecordingHandler slow;
    RecordingHandler fast;
    // An interval of one hour makes the thread's next wait very long.
    queue.AddTimer(&slow, nullptr, 0, 3600 * 1000);
    ASSERT_EQ(queue.Open(), 0);
    std::this_thread::sleep_for(milliseconds(50));  // let the thread settle into its long wait
    const auto added = Clock::now();
    // Due in about 50 ms; the thread has to leave its hour-long wait early to serve it.
    queue.AddTimer(&fast, nullptr, 0, 50);
    ASSERT_TRUE(WaitUntil([&] { return fast.Calls() >= 1; }));
    EXPECT_LT(MsSince(added), 5000);
    // The hour-long timer is still far from due.
    EXPECT_EQ(slow.Calls(), 0);
    queue.Close();
}

TEST(MyTimerQueue, NoCallAfterCloseReturnsEvenWithTimersDue) {
    CMyTimerQueue queue;
    RecordingHandler busy[3];
    for (auto& handler : busy) {
        // Each call sleeps 2 ms while its timer is due again after about 1 ms, so the thread
        // always has due timers when Close is called.
        handler.m_OnCall = [](void*) { std::this_thread::sleep_for(milliseconds(2)); };
        queue.AddTimer(&handler, nullptr, 0, 0);  // due every millisecond
    }
    ASSERT_EQ(queue.Open(), 0);
    // Three or more calls of the last timer show every timer is being served.
    ASSERT_TRUE(WaitUntil([&] { return busy[2].Calls() >= 5; }));
    const auto start = Clock::now();
    // Close has to return within the bound even though the thread never runs out of due work.
    EXPECT_EQ(queue.Close(), 0);
    EXPECT_LT(MsSince(start), 5000);
    // Counts taken after Close must stay the same over the quiet period of 300 ms.
    int counts[3];
    for (int i = 0; i < 3; ++i) {
        counts[i] = busy[i].Calls();
    }
    std::this_thread::sleep_for(kQuiet);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(busy[i].Calls(), counts[i]) << "timer " << i;
    }
}

TEST(MyTimerQueue, CloseRightAfterOpenIsNotLost) {
    // Twenty rounds give the race between Open starting the thread and an immediate Close many
    // chances to show.
    for (int round = 0; round < 20; ++round) {
        CMyTimerQueue queue;
        RecordingHandler handler;
        queue.AddTimer(&handler, nullptr, 0, 0);
        ASSERT_EQ(queue.Open(), 0);
        const auto start = Clock::now();
        EXPECT_EQ(queue.Close(), 0);  // returns once the thread is gone
        EXPECT_LT(MsSince(start), 5000);
        const int calls = handler.Calls();
        std::this_thread::sleep_for(milliseconds(10));
        // Any calls came before Close returned; none follow.
        EXPECT_EQ(handler.Calls(), calls);
    }
}

TEST(MyTimerQueue, CloseFromAHandlerEndsTheThread) {
    CMyTimerQueue queue;
    RecordingHandler closer;
    // Close is called on the timer thread from inside a call; the test needs it to return 0 there
    // instead of waiting on its own thread.
    closer.m_OnCall = [&](void*) { EXPECT_EQ(queue.Close(), 0); };
    queue.AddTimer(&closer, nullptr, 0, 5);
    ASSERT_EQ(queue.Open(), 0);
    ASSERT_TRUE(WaitUntil([&] { return closer.Calls() >= 1; }));
    // A second call never comes in 300 ms, so the thread ended after the closing round.
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(closer.Calls(), 1);
    // The queue opens again with the old thread collected.
    ASSERT_EQ(queue.Open(), 0);
    ASSERT_TRUE(WaitUntil([&] { return closer.Calls() >= 2; }));
    queue.Close();
}

TEST(MyTimerQueue, OpenTwiceIsRefusedAndReopenAfterCloseWorks) {
    CMyTimerQueue queue;
    RecordingHandler handler;
    queue.AddTimer(&handler, nullptr, 0, 5);
    ASSERT_EQ(queue.Open(), 0);
    // A second Open while the thread runs is refused with -1.
    EXPECT_EQ(queue.Open(), -1);
    ASSERT_TRUE(WaitUntil([&] { return handler.Calls() >= 2; }));
    queue.Close();
    const int afterClose = handler.Calls();
    // Reopening after Close brings the same timer back.
    ASSERT_EQ(queue.Open(), 0);
    EXPECT_TRUE(WaitUntil([&] { return handler.Calls() >= afterClose + 2; }));
    queue.Close();
}

TEST(MyTimerQueue, OpenAndCloseFromTwoThreadsAtOnceStayInStep) {
    CMyTimerQueue queue;
    RecordingHandler handler;
    // An interval of 0 keeps the thread busy through the whole race.
    queue.AddTimer(&handler, nullptr, 0, 0);
    std::atomic<int> finished{0};
    // Fifty Open calls racing fifty Close calls on another thread; each thread bumps finished when
    // its loop ends.
    std::thread opener([&] {
        for (int i = 0; i < 50; ++i) {
            queue.Open();  // -1 while a thread runs is fine
        }
        ++finished;
    });
    std::thread closer([&] {
        for (int i = 0; i < 50; ++i) {
            queue.Close();
        }
        ++finished;
    });
    // A Close that missed the thread of a racing Open would wait for it forever.
    EXPECT_TRUE(WaitUntil([&] { return finished.load() == 2; }, milliseconds(20000)));
    opener.join();
    closer.join();
    // A last Close stops the thread whichever call won the final round of the race.
    EXPECT_EQ(queue.Close(), 0);
    const int calls = handler.Calls();
    std::this_thread::sleep_for(milliseconds(50));
    // No call in 50 ms shows the thread really stopped.
    EXPECT_EQ(handler.Calls(), calls);
}

TEST(MyTimerQueue, DestroyingARunningQueueStopsItFirst) {
    RecordingHandler handler;
    {
        CMyTimerQueue queue;
        queue.AddTimer(&handler, nullptr, 0, 0);
        ASSERT_EQ(queue.Open(), 0);
        ASSERT_TRUE(WaitUntil([&] { return handler.Calls() >= 3; }));
    }  // no Close: the destructor does it
    const int calls = handler.Calls();
    std::this_thread::sleep_for(milliseconds(50));
    // The count stays the same after the queue's scope ends, so the destructor stopped the thread
    // before returning.
    EXPECT_EQ(handler.Calls(), calls);
}

TEST(MyTimerQueue, ThreadAnnouncesItsStartAndEnd) {
    // Created before the queue, so the thread's start and end messages both fall inside the
    // capture.
    platform::DebugCapture capture;
    {
        CMyTimerQueue queue;
        ASSERT_EQ(queue.Open(), 0);
        // Waiting for the start message before Close keeps Close from ending the thread before it
        // announces itself.
        ASSERT_TRUE(WaitUntil([&] { return capture.contains("intruct started.\n"); }));
        queue.Close();
    }
    // Read after the queue's destructor has run, so the end message is in the text.
    const std::string text = capture.text();
    const auto started = text.find("qlixtimerqueue thread=");
    ASSERT_NE(started, std::string::npos) << text;
    // Both messages are looked for after the "qlixtimerqueue thread=" prefix, so they belong to
    // the same announcement.
    EXPECT_NE(text.find(" intruct started.\n", started), std::string::npos) << text;
    EXPECT_NE(text.find(" intruct ended.\n", started), std::string::npos) << text;
}

TEST(MyTimerQueue, EmptyQueueThreadStaysIdleAndStillCloses) {
    CMyTimerQueue queue;
    ASSERT_EQ(queue.Open(), 0);
    // Burns no CPU while empty: measured through the process's CPU time.
    const std::clock_t cpuBefore = std::clock();
    std::this_thread::sleep_for(kQuiet);
    const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    // A thread spinning while empty would use close to the full 300 ms; an idle one uses almost
    // none.
    EXPECT_LT(cpuMs, 150.0);
    const auto start = Clock::now();
    queue.Close();
    // Close has to wake the thread out of a wait that has no deadline.
    EXPECT_LT(MsSince(start), 3000);
}

}  // namespace
