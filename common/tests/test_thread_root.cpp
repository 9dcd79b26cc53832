// Worker thread loop: pacing of threadProcess, stop and abandonment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadRoot.h"
#include "platform/DebugSink.h"
#include "platform/Window.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Calls threadProcess records: when each call happened.
class RecordingWorker : public CThreadRoot {
public:
    // result is what every threadProcess call returns, and therefore what the loop uses to pace
    // the next call.
    explicit RecordingWorker(uint32_t result) : m_result(result) {}
    // Stops the thread before m_mutex and m_calls are destroyed, because the thread calls
    // threadProcess on this object.
    ~RecordingWorker() override { StopThread(); }

    // Timestamps each call under the mutex, because the worker thread appends while the test
    // thread reads.
    uint32_t threadProcess() override {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_calls.push_back(Clock::now());
        return m_result;
    }

    // Waits (bounded) until at least n calls happened; returns the first n.
    std::vector<Clock::time_point> WaitForCalls(size_t n, std::chrono::seconds bound = 10s) {
        // Polls every 5 ms. An empty result means the time bound ran out, which the callers' size
        // asserts then report.
        const auto deadline = Clock::now() + bound;
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(m_mutex);
                if (m_calls.size() >= n) {
                    // Copies only the first n entries, so calls made later while the test checks
                    // do not shift the result.
                    return {m_calls.begin(), m_calls.begin() + long(n)};
                }
            }
            if (Clock::now() > deadline) {
                return {};
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    size_t Calls() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_calls.size();
    }

private:
    uint32_t m_result;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_calls;
};

// Converts to fractional milliseconds so that sub-millisecond gaps inside a burst stay visible.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A zero result makes the loop call threadProcess twelve times back to back and then pause at
// least 10 ms. Gaps of 9.5 ms or more count as pauses. For 240 calls the test expects at least 19
// pauses, no run longer than twelve, and at least half the runs exactly twelve.
TEST(ThreadRoot, ZeroResultsRunInBurstsOfTwelve) {
    RecordingWorker worker(0);
    ASSERT_EQ(worker.StartThread(), 0);
    constexpr size_t kCalls = 12 * 20;
    auto calls = worker.WaitForCalls(kCalls);
    ASSERT_EQ(calls.size(), kCalls);
    // StopThread gives non-zero after stopping a running thread; a worker that never started gives
    // 0.
    EXPECT_NE(worker.StopThread(), 0);

    // A pause is at least 10 ms; calls within a burst follow each other at once
    // (unless the machine preempts the thread, which can only split a burst).
    std::vector<int> runs;
    int run = 1;
    int pauses = 0;
    for (size_t i = 1; i < calls.size(); ++i) {
        // The threshold is 9.5 rather than 10 to allow for timer rounding on a 10 ms pause.
        if (Ms(calls[i] - calls[i - 1]) >= 9.5) {
            runs.push_back(run);
            run = 1;
            ++pauses;
        } else {
            ++run;
        }
    }
    ASSERT_GE(pauses, int(kCalls / 12) - 1);
    int fullBursts = 0;
    for (int r : runs) {
        EXPECT_LE(r, 12) << "a burst went on without its pause";
        fullBursts += (r == 12);
    }
    EXPECT_GE(fullBursts * 2, int(runs.size())) << "most bursts should be exactly twelve calls";
}

struct PauseCase {
    uint32_t result;
    double expectedMs;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << "result " << c.result; }

class ThreadRootPause : public ::testing::TestWithParam<PauseCase> {};

// A non-zero result is the pause in milliseconds before the next call, capped at 100. So 30 waits
// 30 ms, while 5000 and uint32_t(-1) each wait 100. Each gap must be at least the expected pause
// less 1 ms, and the mean gap must stay below three times the expected pause plus 50.
TEST_P(ThreadRootPause, ResultIsThePauseCappedAt100Ms) {
    const PauseCase c = GetParam();
    RecordingWorker worker(c.result);
    ASSERT_EQ(worker.StartThread(), 0);
    auto calls = worker.WaitForCalls(6);
    ASSERT_EQ(calls.size(), 6u);
    worker.StopThread();
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(Ms(calls[i] - calls[i - 1]), c.expectedMs - 1.0) << i;
    }
    // The mean over the five gaps between six calls.
    const double mean = Ms(calls.back() - calls.front()) / double(calls.size() - 1);
    EXPECT_LT(mean, c.expectedMs * 3 + 50) << "result " << c.result;
}

INSTANTIATE_TEST_SUITE_P(Results, ThreadRootPause,
                         ::testing::Values(PauseCase{30, 30}, PauseCase{100, 100},
                                           PauseCase{5000, 100},
                                           PauseCase{uint32_t(-1), 100}));

// Stopping a worker that never started returns 0 quickly and never calls threadProcess.
TEST(ThreadRoot, StopWithoutStartReturnsZeroAtOnce) {
    RecordingWorker worker(10);
    const auto t0 = Clock::now();
    EXPECT_EQ(worker.StopThread(), 0);
    EXPECT_LT(Ms(Clock::now() - t0), 50.0);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.Calls(), 0u);
}

// StartThread on a running worker returns 0 and keeps the same thread. StopThread ends the loop
// well within the 1500 ms abandonment limit, clears the id, and no call follows. A second
// StopThread gives 0, and a new start gets a new thread that keeps calling.
TEST(ThreadRoot, StartStopReportsAndCanRestart) {
    platform::DebugCapture capture;
    RecordingWorker worker(10);
    ASSERT_EQ(worker.StartThread(), 0);
    EXPECT_TRUE(worker.IsRunning());
    const platform::ThreadId id = worker.GetThreadId();
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, platform::GetCurrentThreadId());
    EXPECT_EQ(worker.StartThread(), 0);  // already running: same thread
    EXPECT_EQ(worker.GetThreadId(), id);
    ASSERT_EQ(worker.WaitForCalls(2).size(), 2u);

    const auto t0 = Clock::now();
    EXPECT_NE(worker.StopThread(), 0);
    EXPECT_LT(Ms(Clock::now() - t0), 1000.0);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.GetThreadId(), 0u);
    const size_t callsAtStop = worker.Calls();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(worker.Calls(), callsAtStop);
    EXPECT_EQ(worker.StopThread(), 0);

    const std::string n = std::to_string(id);
    // The start and stop lines carry the thread id in decimal. A normal stop must not write the
    // abandonment message.
    EXPECT_TRUE(capture.contains("thread class threadid=" + n + " started.\n")) << capture.text();
    EXPECT_TRUE(capture.contains("thread class threadid=" + n + " stopped.\n")) << capture.text();
    EXPECT_FALSE(capture.contains("terminate thread.\n"));

    ASSERT_EQ(worker.StartThread(), 0);
    EXPECT_NE(worker.GetThreadId(), id);
    EXPECT_GE(worker.WaitForCalls(callsAtStop + 1).size(), callsAtStop + 1);
    EXPECT_NE(worker.StopThread(), 0);
}

// Thread messages of kind WM_USER + 1 must not end the loop; the worker keeps calling
// threadProcess through 100 calls.
TEST(ThreadRoot, OtherMessagesDoNotStopTheThread) {
    RecordingWorker worker(0);
    ASSERT_EQ(worker.StartThread(), 0);
    for (int i = 0; i < 5; ++i) {
        platform::PostThreadMessage(worker.GetThreadId(), platform::WM_USER + 1, 0, 0);
    }
    ASSERT_EQ(worker.WaitForCalls(100).size(), 100u);
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_NE(worker.StopThread(), 0);
}

// A threadProcess that blocks until the test opens the gate. It copies the
// gate first, so it never needs the object once it is blocked.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Once set, this lets every waiting call past the gate.
    bool open = false;
    // Counts calls that reached the gate; returned counts those that got past it. The test reads
    // both under the mutex.
    int entered = 0;
    int returned = 0;

    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::seconds bound = 10s) {
        std::unique_lock<std::mutex> lk(mutex);
        return cv.wait_for(lk, bound, pred);
    }
};

class StuckWorker : public CThreadRoot {
public:
    // Holds the gate by shared_ptr, so the gate can outlive the worker.
    explicit StuckWorker(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
    ~StuckWorker() override { StopThread(); }

    uint32_t threadProcess() override {
        // The local copy keeps the gate alive and reachable after this object is destroyed while
        // the call is still blocked.
        std::shared_ptr<Gate> gate = m_gate;
        std::unique_lock<std::mutex> lk(gate->mutex);
        ++gate->entered;
        gate->cv.notify_all();
        gate->cv.wait(lk, [&] { return gate->open; });
        ++gate->returned;
        gate->cv.notify_all();
        return 0;
    }

private:
    std::shared_ptr<Gate> m_gate;
};

// When threadProcess does not return, StopThread gives up after about 1500 ms, writes "terminate
// thread." and returns non-zero; 5000 ms is the test's upper bound.
TEST(ThreadRoot, StuckThreadIsAbandonedAfter1500Ms) {
    auto gate = std::make_shared<Gate>();
    platform::DebugCapture capture;
    auto worker = std::make_unique<StuckWorker>(gate);
    ASSERT_EQ(worker->StartThread(), 0);
    ASSERT_TRUE(gate->WaitFor([&] { return gate->entered == 1; }));

    const auto t0 = Clock::now();
    EXPECT_NE(worker->StopThread(), 0);
    const double waited = Ms(Clock::now() - t0);
    // Setting the bound 10 ms below 1500 allows for clock granularity.
    EXPECT_GE(waited, 1490.0);
    EXPECT_LT(waited, 5000.0);
    EXPECT_TRUE(capture.contains("terminate thread.\n")) << capture.text();
    EXPECT_FALSE(worker->IsRunning());
    // Destroys the worker while its call is still blocked in the gate; by now IsRunning is already
    // false when the destructor's StopThread runs.
    worker.reset();

    // Let the abandoned call finish after its object is gone: the loop must end
    // without calling threadProcess again (under ASan any touch of the freed
    // object would be reported).
    {
        std::lock_guard<std::mutex> lk(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(gate->WaitFor([&] { return gate->returned == 1; }));
    // Gives the abandoned loop time to call threadProcess again if it were going to; entered
    // staying at 1 shows that it did not.
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> lk(gate->mutex);
    EXPECT_EQ(gate->entered, 1);
}

}  // namespace
