#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "networklib/MyCondition.h"
#include "networklib/MyMutex.h"
#include "networklib/MyOS.h"
#include "networklib/MySpinMutex.h"
#include "networklib/MyTaskManager.h"
#include "networklib/MyTimeValue.h"
#include "testsupport/Wait.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Clock;
using testsupport::MsSince;
using testsupport::StaysFalse;
using testsupport::WaitUntil;

// How long a "has not happened yet" check watches before concluding.
constexpr milliseconds kStillBlocked(150);

// A one-shot gate the test opens for threads it started.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool Pass(milliseconds bound = milliseconds(20000)) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, bound, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Trylock from a thread other than the caller: 0 when the mutex was free (it is
// released again at once), -1 when somebody holds it.
int TrylockElsewhere(CMyMutex& m) {
    int rc = 99;
    std::thread t([&] {
        rc = m.Trylock();
        if (rc == 0) {
            m.Unlock();
        }
    });
    t.join();
    return rc;
}

// ---------------------------------------------------------------------------
// CMyMutex and CMyGuard

TEST(MyMutex, GuardIsReentrantAndReleasesOnScopeExit) {
    CMyMutex m;
    {
        CMyGuard outer(m);
        EXPECT_EQ(outer.Lock(), 0);
        {
            CMyGuard inner(m);  // same thread locks again without deadlock
            EXPECT_EQ(inner.Lock(), 0);
            EXPECT_EQ(m.Lock(), 0);
            EXPECT_EQ(m.Unlock(), 0);
        }
        EXPECT_EQ(TrylockElsewhere(m), -1);  // the outer level still holds it
    }
    EXPECT_EQ(TrylockElsewhere(m), 0);
}

TEST(MyMutex, GuardWithoutLockReleasesNothing) {
    CMyMutex m;
    ASSERT_EQ(m.Lock(), 0);
    { CMyGuard idle(m); }
    EXPECT_EQ(TrylockElsewhere(m), -1);  // the caller's own level survived
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(TrylockElsewhere(m), 0);
}

TEST(MyMutex, GuardReleasesEveryLevelItTook) {
    CMyMutex m;
    {
        CMyGuard g(m);
        EXPECT_EQ(g.Lock(), 0);
        EXPECT_EQ(g.Lock(), 0);
        EXPECT_EQ(g.Trylock(), 0);
    }
    EXPECT_EQ(TrylockElsewhere(m), 0);
}

TEST(MyMutex, TrylockIsARealAttempt) {
    CMyMutex m;
    EXPECT_EQ(m.Trylock(), 0);
    EXPECT_EQ(m.Trylock(), 0);  // the owner may take another level
    EXPECT_EQ(TrylockElsewhere(m), -1);
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(TrylockElsewhere(m), -1);
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(TrylockElsewhere(m), 0);

    // A guard's failed Trylock takes nothing, so its destructor releases nothing.
    ASSERT_EQ(m.Lock(), 0);
    std::thread([&] {
        CMyGuard g(m);
        EXPECT_EQ(g.Trylock(), -1);
    }).join();
    EXPECT_EQ(TrylockElsewhere(m), -1);
    EXPECT_EQ(m.Unlock(), 0);
}

TEST(MyMutex, UnlockByNonOwnerFails) {
    CMyMutex m;
    ASSERT_EQ(m.Lock(), 0);
    int rc = 0;
    std::thread([&] { rc = m.Unlock(); }).join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(TrylockElsewhere(m), -1);
    EXPECT_EQ(m.Unlock(), 0);
}

TEST(MyMutex, ExcludesOtherThreads) {
    CMyMutex m;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                CMyGuard g(m);
                g.Lock();
                counter = counter + 1;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(counter, 80000);
}

// ---------------------------------------------------------------------------
// CMySpinMutex and its guards

TEST(MySpinMutex, SpinLockWaitsForEverySharedHolder) {
    CMySpinMutex spin;
    constexpr int kHolders = 3;
    std::latch holding(kHolders);
    Gate release[kHolders];
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.emplace_back([&, i] {
            spin.Lock();
            holding.count_down();
            release[i].Pass();
            spin.Unlock();
        });
    }
    holding.wait();

    std::atomic<bool> exclusive{false};
    Gate leave;
    std::thread writer([&] {
        spin.SpinLock();
        exclusive = true;
        leave.Pass();
        spin.SpinUnlock();
    });
    for (int i = 0; i < kHolders; ++i) {
        EXPECT_TRUE(StaysFalse([&] { return exclusive.load(); }, kStillBlocked))
            << "SpinLock returned with " << kHolders - i << " holders";
        release[i].Open();
        holders[static_cast<size_t>(i)].join();
    }
    EXPECT_TRUE(WaitUntil([&] { return exclusive.load(); }));
    leave.Open();
    writer.join();
}

TEST(MySpinMutex, SharedLockWaitsForSpinUnlock) {
    CMySpinMutex spin;
    ASSERT_EQ(spin.SpinLock(), 0);
    std::atomic<bool> shared{false};
    std::thread reader([&] {
        spin.Lock();
        shared = true;
        spin.Unlock();
    });
    EXPECT_TRUE(StaysFalse([&] { return shared.load(); }, kStillBlocked));
    EXPECT_EQ(spin.SpinUnlock(), 0);
    EXPECT_TRUE(WaitUntil([&] { return shared.load(); }));
    reader.join();
}

TEST(MySpinMutex, UnlockAtZeroStaysZero) {
    CMySpinMutex spin;
    EXPECT_EQ(spin.Unlock(), 0);
    EXPECT_EQ(spin.Unlock(), 0);
    // Had the count gone below 0, this one holder would not count and the
    // exclusive acquire below would get in at once.
    ASSERT_EQ(spin.Lock(), 0);
    std::atomic<bool> exclusive{false};
    std::thread writer([&] {
        spin.SpinLock();
        exclusive = true;
        spin.SpinUnlock();
    });
    EXPECT_TRUE(StaysFalse([&] { return exclusive.load(); }, kStillBlocked));
    EXPECT_EQ(spin.Unlock(), 0);
    EXPECT_TRUE(WaitUntil([&] { return exclusive.load(); }));
    writer.join();
}

TEST(MySpinMutex, SpinUnlockResetsTheShareCount) {
    CMySpinMutex spin;
    ASSERT_EQ(spin.SpinLock(), 0);
    // The exclusive holder may count itself in as shared (the internal mutex is
    // re-entrant); the exclusive release clears that.
    ASSERT_EQ(spin.Lock(), 0);
    ASSERT_EQ(spin.Lock(), 0);
    ASSERT_EQ(spin.SpinUnlock(), 0);
    std::atomic<bool> exclusive{false};
    std::thread writer([&] {
        spin.SpinLock();
        exclusive = true;
        spin.SpinUnlock();
    });
    EXPECT_TRUE(WaitUntil([&] { return exclusive.load(); }));
    writer.join();
}

TEST(MySpinMutex, GuardsHoldForTheirScope) {
    CMySpinMutex spin;
    std::atomic<bool> got{false};
    std::thread other;
    {
        CMySpinGuard exclusive(spin);
        ASSERT_EQ(exclusive.Lock(), 0);
        other = std::thread([&] {
            CMySpinShareGuard shared(spin);
            shared.Lock();
            got = true;
        });
        EXPECT_TRUE(StaysFalse([&] { return got.load(); }, kStillBlocked));
    }
    EXPECT_TRUE(WaitUntil([&] { return got.load(); }));
    other.join();

    got = false;
    {
        CMySpinShareGuard shared(spin);
        ASSERT_EQ(shared.Lock(), 0);
        other = std::thread([&] {
            CMySpinGuard exclusive(spin);
            exclusive.Lock();
            got = true;
        });
        EXPECT_TRUE(StaysFalse([&] { return got.load(); }, kStillBlocked));
    }
    EXPECT_TRUE(WaitUntil([&] { return got.load(); }));
    other.join();

    // Guards whose Lock was never called release nothing: a shared holder of the
    // test's own survives them.
    ASSERT_EQ(spin.Lock(), 0);
    {
        CMySpinShareGuard idleShared(spin);
        CMySpinGuard idleExclusive(spin);
    }
    got = false;
    other = std::thread([&] {
        spin.SpinLock();
        got = true;
        spin.SpinUnlock();
    });
    EXPECT_TRUE(StaysFalse([&] { return got.load(); }, kStillBlocked));
    spin.Unlock();
    EXPECT_TRUE(WaitUntil([&] { return got.load(); }));
    other.join();
}

// ---------------------------------------------------------------------------
// CMyCondition

TEST(MyCondition, WaitTimesOutAfterAboutOneSecondHoldingTheMutex) {
    CMyMutex m;
    CMyCondition cond(m);
    ASSERT_EQ(m.Lock(), 0);
    auto start = Clock::now();
    EXPECT_EQ(cond.Wait(), -5);
    int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, 900);
    EXPECT_LE(elapsed, 3000);
    EXPECT_EQ(TrylockElsewhere(m), -1);  // held again
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(TrylockElsewhere(m), 0);
}

TEST(MyCondition, SignalBeforeWaitIsForgotten) {
    CMyMutex m;
    CMyCondition cond(m);
    EXPECT_EQ(cond.Signal(), 0);
    EXPECT_EQ(cond.Signal(), 0);
    CMyGuard g(m);
    g.Lock();
    auto start = Clock::now();
    EXPECT_EQ(cond.Wait(), -5);  // the wait clears the event first
    EXPECT_GE(MsSince(start), 900);
}

// Starts waiters that each lock the mutex, call wait(), record the result and
// unlock; returns once every waiter has released the mutex inside its wait.
class Waiters {
public:
    Waiters(CMyMutex& m, int count, std::function<int()> wait)
        : results_(static_cast<size_t>(count)), entered_(count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, &m, i, wait] {
                m.Lock();
                entered_.count_down();
                results_[static_cast<size_t>(i)] = wait();
                done_++;
                m.Unlock();
            });
        }
        entered_.wait();
        // Each waiter holds m until its wait releases it.
        m.Lock();
        m.Unlock();
    }
    ~Waiters() { Join(); }
    void Join() {
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    int Done() const { return done_.load(); }
    std::vector<int> Results() {
        Join();
        return results_;
    }

private:
    std::vector<int> results_;
    std::latch entered_;
    std::atomic<int> done_{0};
    std::vector<std::thread> threads_;
};

TEST(MyCondition, SignalWakesAWaiter) {
    CMyMutex m;
    CMyCondition cond(m);
    Waiters waiter(m, 1, [&] { return cond.Wait(); });
    // A signal that lands between the waiter's release and its clearing of the
    // event is lost by design; keep signalling until the wake-up arrives.
    EXPECT_TRUE(WaitUntil([&] {
        cond.Signal();
        std::this_thread::sleep_for(milliseconds(10));
        return waiter.Done() == 1;
    }));
    EXPECT_EQ(waiter.Results()[0], 0);  // -5 would be the time-out, not the signal
}

TEST(MyCondition, SignalWakesEveryCurrentWaiter) {
    CMyMutex m;
    CMyCondition cond(m);
    Waiters waiters(m, 3, [&] { return cond.Wait(); });
    EXPECT_TRUE(WaitUntil([&] {
        cond.Signal();
        std::this_thread::sleep_for(milliseconds(10));
        return waiters.Done() == 3;
    }));
    for (int rc : waiters.Results()) {
        EXPECT_EQ(rc, 0);
    }
}

TEST(MyCondition, OneBroadcastWakesAllCurrentWaiters) {
    CMyMutex m;
    CMyCondition cond(m);
    // One Broadcast must wake all three. A waiter still between its release and
    // its clearing when the pulse comes misses it by design, so a round may be
    // repeated; a pulse that wakes only one waiter never passes.
    bool allWoken = false;
    for (int round = 0; round < 3 && !allWoken; ++round) {
        Waiters waiters(m, 3, [&] { return cond.Wait(); });
        std::this_thread::sleep_for(milliseconds(200));  // let them reach the event
        EXPECT_EQ(cond.Broadcast(), 0);
        std::vector<int> results = waiters.Results();
        allWoken = results == std::vector<int>{0, 0, 0};
    }
    EXPECT_TRUE(allWoken);
}

TEST(MyCondition, TimeWaitUsesTheGivenBoundAndReturnsZero) {
    CMyMutex m;
    CMyCondition cond(m);
    ASSERT_EQ(m.Lock(), 0);
    timeval tv{0, 200 * 1000};
    auto start = Clock::now();
    EXPECT_EQ(cond.TimeWait(tv), 0);
    int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, 180);
    EXPECT_LE(elapsed, 3000);
    EXPECT_EQ(TrylockElsewhere(m), -1);

    // Zero and negative bounds return at once.
    for (timeval bound : {timeval{0, 0}, timeval{-5, 0}, timeval{0, -7}}) {
        start = Clock::now();
        EXPECT_EQ(cond.TimeWait(bound), 0);
        EXPECT_LT(MsSince(start), 500);
    }
    EXPECT_EQ(m.Unlock(), 0);
}

TEST(MyCondition, TimeWaitWokenBySignal) {
    CMyMutex m;
    CMyCondition cond(m);
    auto start = Clock::now();
    Waiters waiter(m, 1, [&] {
        timeval tv{30, 0};
        return cond.TimeWait(tv);
    });
    EXPECT_TRUE(WaitUntil([&] {
        cond.Signal();
        std::this_thread::sleep_for(milliseconds(10));
        return waiter.Done() == 1;
    }));
    EXPECT_EQ(waiter.Results()[0], 0);
    EXPECT_LT(MsSince(start), 10000);
}

// ---------------------------------------------------------------------------
// CMyTimeValue and MY_OS

TEST(MyTimeValue, GetMilliSec) {
    struct Case {
        uint32_t sec, usec;
        int64_t ms;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1, 999999, 1999},
        {0, 999, 0},
        {0, 1000, 1},
        {2, 1500000, 3500},  // Usec is not normalised
        {4294967295u, 999999, 4294967295999LL},  // no 32-bit overflow
        {4294967295u, 4294967295u, 4294967295000LL + 4294967},
    };
    for (const Case& c : cases) {
        CMyTimeValue tv(c.sec, c.usec);
        EXPECT_EQ(tv.GetMilliSec(), c.ms) << c.sec << " " << c.usec;
        EXPECT_EQ(tv.Sec(), c.sec);
        EXPECT_EQ(tv.Usec(), c.usec);
    }
}

TEST(MyTimeValue, ConstructorsAndSet) {
    EXPECT_EQ(CMyTimeValue().GetMilliSec(), 0);
    EXPECT_EQ(CMyTimeValue(7).GetMilliSec(), 7000);
    timeval raw{12, 345678};
    CMyTimeValue fromTv(raw);
    EXPECT_EQ(fromTv.Sec(), 12u);
    EXPECT_EQ(fromTv.Usec(), 345678u);
    CMyTimeValue copy = fromTv;
    copy.Set(3, 4000);
    EXPECT_EQ(copy.GetMilliSec(), 3004);
    EXPECT_EQ(fromTv.GetMilliSec(), 12345);
    copy.Set(raw);
    EXPECT_EQ(copy.GetMilliSec(), 12345);
}

TEST(MyOS, GetTimeOfDayIsTheWallClockInMilliseconds) {
    auto before = std::chrono::system_clock::now();
    CMyTimeValue now = MY_OS::GetTimeOfDay();
    auto after = std::chrono::system_clock::now();
    auto ms = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
    };
    EXPECT_EQ(now.Usec() % 1000, 0u);
    EXPECT_LT(now.Usec(), 1000000u);
    EXPECT_GE(now.GetMilliSec(), ms(before) - 1);
    EXPECT_LE(now.GetMilliSec(), ms(after));
}

TEST(MyOS, SleepWaitsAtLeastTheGivenTime) {
    for (unsigned ms : {0u, 30u, 1250u}) {
        auto start = Clock::now();
        EXPECT_EQ(MY_OS::Sleep(ms), 0);
        int64_t elapsed = MsSince(start);
        EXPECT_GE(elapsed, static_cast<int64_t>(ms) - 1) << ms;
        EXPECT_LE(elapsed, static_cast<int64_t>(ms) + 3000) << ms;
    }
}

struct ThreadProbe {
    std::atomic<bool> ran{false};
    size_t stackSize = 0;
    int detachState = -1;
};

uint32_t ProbeThread(void* arg) {
    auto* probe = static_cast<ThreadProbe*>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &probe->stackSize);
        pthread_attr_getdetachstate(&attr, &probe->detachState);
        pthread_attr_destroy(&attr);
    }
    probe->ran = true;
    return 0;
}

TEST(MyOS, CreateThreadStartsADetachedThreadWithTheStackSize) {
    ThreadProbe big;
    ASSERT_EQ(MY_OS::CreateThread(2 * 1024 * 1024, ProbeThread, &big), 0);
    ASSERT_TRUE(WaitUntil([&] { return big.ran.load(); }));
    // At least the request (the system may hand out a larger cached stack).
    EXPECT_GE(big.stackSize, 2u * 1024 * 1024);
    EXPECT_EQ(big.detachState, PTHREAD_CREATE_DETACHED);

    // Default and tiny requests both give a running thread.
    ThreadProbe dflt;
    ThreadProbe tiny;
    ASSERT_EQ(MY_OS::CreateThread(0, ProbeThread, &dflt), 0);
    ASSERT_EQ(MY_OS::CreateThread(1, ProbeThread, &tiny), 0);
    EXPECT_TRUE(WaitUntil([&] { return dflt.ran.load() && tiny.ran.load(); }));
    EXPECT_GT(dflt.stackSize, 0u);
    EXPECT_GE(tiny.stackSize, static_cast<size_t>(PTHREAD_STACK_MIN));

    EXPECT_EQ(MY_OS::CreateThread(0, nullptr, nullptr), -3);
}

// ---------------------------------------------------------------------------
// CMyTaskManager

TEST(MyTaskManager, InstanceFromTwoThreadsIsOneInstance) {
    CMyTaskManager* seen[2] = {nullptr, nullptr};
    std::latch start(2);
    std::thread a([&] {
        start.arrive_and_wait();
        seen[0] = CMyTaskManager::Instance();
    });
    std::thread b([&] {
        start.arrive_and_wait();
        seen[1] = CMyTaskManager::Instance();
    });
    a.join();
    b.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(CMyTaskManager::Instance(), seen[0]);
}

// A task's threads wait at its gate and count themselves out as they end.
struct TaskProbe {
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
};

uint32_t GatedThread(void* arg) {
    auto* probe = static_cast<TaskProbe*>(arg);
    probe->started++;
    probe->gate.Pass();
    probe->ended++;
    return 0;
}

// Runs fn on its own thread; done turns true when it returns.
struct Background {
    explicit Background(std::function<void()> fn)
        : thread([this, fn] {
              fn();
              done = true;
          }) {}
    ~Background() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    std::atomic<bool> done{false};
    std::thread thread;
};

TEST(MyTaskManager, WaitForTaskWaitsForExactlyThatTask) {
    CMyTaskManager* mgr = CMyTaskManager::Instance();
    TaskProbe a;
    TaskProbe b;
    ASSERT_EQ(mgr->Spawn(3, 0, GatedThread, &a, &a), 0);
    ASSERT_EQ(mgr->Spawn(2, 256 * 1024, GatedThread, &b, &b), 0);
    ASSERT_TRUE(WaitUntil([&] { return a.started == 3 && b.started == 2; }));

    int endedWhenReturned = -1;
    {
        Background waitA([&] {
            mgr->WaitForTask(&a);
            endedWhenReturned = a.ended.load();
        });
        EXPECT_TRUE(StaysFalse([&] { return waitA.done.load(); }, kStillBlocked));
        a.gate.Open();
        EXPECT_TRUE(WaitUntil([&] { return waitA.done.load(); }));
        if (!waitA.done) {
            b.gate.Open();  // do not leave the test hanging in the join below
        }
    }
    EXPECT_EQ(endedWhenReturned, 3);  // all three were joined
    EXPECT_EQ(b.ended, 0);

    // Nothing is recorded for a any more: returns at once although b still runs.
    {
        Background again([&] { mgr->WaitForTask(&a); });
        EXPECT_TRUE(WaitUntil([&] { return again.done.load(); }, milliseconds(5000)));
        if (!again.done) {
            b.gate.Open();
        }
    }
    EXPECT_EQ(b.ended, 0);

    b.gate.Open();
    mgr->WaitForTask(&b);
    EXPECT_EQ(b.ended, 2);
}

TEST(MyTaskManager, WaitTakesEveryRecord) {
    CMyTaskManager* mgr = CMyTaskManager::Instance();
    TaskProbe a;
    TaskProbe b;
    ASSERT_EQ(mgr->Spawn(2, 0, GatedThread, &a, &a), 0);
    ASSERT_EQ(mgr->Spawn(1, 0, GatedThread, &b, &b), 0);
    a.gate.Open();
    b.gate.Open();
    mgr->Wait();
    EXPECT_EQ(a.ended, 2);
    EXPECT_EQ(b.ended, 1);
    // The list is empty now: a further Wait has nothing to wait for.
    Background again([&] { mgr->Wait(); });
    EXPECT_TRUE(WaitUntil([&] { return again.done.load(); }, milliseconds(5000)));
}

TEST(MyTaskManager, SpawnEdges) {
    CMyTaskManager* mgr = CMyTaskManager::Instance();
    TaskProbe probe;
    EXPECT_EQ(mgr->Spawn(0, 0, GatedThread, &probe, &probe), 0);
    EXPECT_EQ(mgr->Spawn(-2, 0, GatedThread, &probe, &probe), 0);
    EXPECT_EQ(mgr->Spawn(2, 0, nullptr, &probe, &probe), -1);
    EXPECT_EQ(probe.started, 0);
    Background none([&] { mgr->WaitForTask(&probe); });
    EXPECT_TRUE(WaitUntil([&] { return none.done.load(); }, milliseconds(5000)));
}

struct SelfWaitProbe {
    std::atomic<bool> returned{false};
};

uint32_t WaitsForItsOwnTask(void* arg) {
    auto* probe = static_cast<SelfWaitProbe*>(arg);
    CMyTaskManager::Instance()->WaitForTask(probe);  // its own key: must not hang
    probe->returned = true;
    return 0;
}

TEST(MyTaskManager, ThreadWaitingForItsOwnTaskDoesNotHang) {
    static SelfWaitProbe probe;  // the thread may outlive the test body by a moment
    CMyTaskManager* mgr = CMyTaskManager::Instance();
    ASSERT_EQ(mgr->Spawn(1, 0, WaitsForItsOwnTask, &probe, &probe), 0);
    EXPECT_TRUE(WaitUntil([&] { return probe.returned.load(); }));
    Background after([&] { mgr->WaitForTask(&probe); });
    EXPECT_TRUE(WaitUntil([&] { return after.done.load(); }, milliseconds(5000)));
}

TEST(MyTaskManager, SpawnWhileAnotherThreadWaits) {
    CMyTaskManager* mgr = CMyTaskManager::Instance();
    TaskProbe slow;
    TaskProbe quick;
    ASSERT_EQ(mgr->Spawn(1, 0, GatedThread, &slow, &slow), 0);
    Background waitSlow([&] { mgr->WaitForTask(&slow); });
    ASSERT_TRUE(WaitUntil([&] { return slow.started == 1; }));
    // The list lock is not held during the join, so this Spawn goes through.
    ASSERT_EQ(mgr->Spawn(2, 0, GatedThread, &quick, &quick), 0);
    quick.gate.Open();
    mgr->WaitForTask(&quick);
    EXPECT_EQ(quick.ended, 2);
    EXPECT_FALSE(waitSlow.done);
    slow.gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return waitSlow.done.load(); }));
}

}  // namespace
