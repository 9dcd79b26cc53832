// The sound device layer over SDL's disk driver: buffers played in the order
// they were queued and handed back one by one, capture filled from a file,
// refused opens, and Close while a buffer procedure runs.
#include "platform/AudioDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using platform::AudioDevice;
using platform::AudioError;
using testsupport::WaitUntil;

constexpr size_t kBytes = 640;  // 320 samples, 40 ms
// 640 bytes of 16-bit samples gives 320 samples per buffer, the count that the fill loops and the
// checks step by.
constexpr int kSamples = int(kBytes / 2);

// Reinterprets raw bytes as native-order 16-bit samples; an odd trailing byte is dropped, so 641
// bytes give 320 samples.
std::vector<int16_t> Samples(const std::string& bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// What the procedures saw, in order, across threads.
struct Log {
    std::mutex mutex;
    std::vector<int> indices;
    std::vector<int16_t> captured;
    // Atomic so that WaitUntil predicates can read it without taking the mutex.
    std::atomic<int> calls{0};

    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return indices.size();
    }
};

// Buffer procedure: records the index and appends bytes/2 samples; masking off the low bit copies
// exactly what the resize made room for, so 641 bytes copy 640.
void Remember(void* user, int index, uint8_t* data, size_t bytes) {
    Log* log = static_cast<Log*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->indices.push_back(index);
    const size_t at = log->captured.size();
    log->captured.resize(at + bytes / 2);
    std::memcpy(log->captured.data() + at, data, bytes & ~size_t(1));
    ++log->calls;
}

class AudioDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Read when SDL starts (the first open of the process) and at each open.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        // A short disk-driver delay makes periods follow each other quickly, so the waits finish
        // well within their bounds.
        setenv("SDL_DISKAUDIODELAY", "5", 1);
        setenv("SDL_DISKAUDIOFILE", out_.c_str(), 1);
        setenv("SDL_DISKAUDIOFILEIN", in_.c_str(), 1);
    }

    // Declared before out_ and in_ so the folder exists when their paths are built from it.
    testsupport::TempDir dir_{"audiodevice"};
    std::string out_ = dir_.file("played.raw");
    std::string in_ = dir_.file("microphone.raw");
};

// Four buffers of constant values come out of the device as four runs of 320
// samples in queue order, each handed back once, then silence.
TEST_F(AudioDeviceTest, PlaysQueuedBuffersInOrderThenSilence) {
    Log log;
    // Preset to a failure value, so expecting kNone shows that Open wrote it.
    AudioError error = AudioError::kSystem;
    auto device = AudioDevice::Open(AudioDevice::Kind::kPlayback, 4, kBytes, &Remember, &log, &error);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(error, AudioError::kNone);
    // Queue order differs from index order, so the log and the output show which of the two the
    // device follows.
    const int order[4] = {2, 0, 3, 1};
    for (int i : order) {
        int16_t* s = reinterpret_cast<int16_t*>(device->Buffer(i));
        for (int k = 0; k < kSamples; ++k) {
            // Each buffer holds its own nonzero value, so buffer 2 holds 3000 and its run can be
            // told apart from the others.
            s[k] = int16_t(1000 * (i + 1));
        }
        ASSERT_TRUE(device->Queue(i, kBytes));
    }
    // order[0] is buffer 2, which is already waiting in the queue.
    EXPECT_FALSE(device->Queue(order[0], kBytes)) << "a queued buffer cannot be queued twice";
    EXPECT_EQ(device->QueuedCount(), 4);
    device->Start();
    ASSERT_TRUE(WaitUntil([&] { return log.Count() == 4; }));
    // A few periods of silence after the last buffer.
    ASSERT_TRUE(WaitUntil([&] { return log.calls.load() == 4 && device->QueuedCount() == 0; }));
    // Gives the device time to write some silence after the last buffer, which the check at 281
    // requires.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    device->Close();
    EXPECT_EQ(log.indices, std::vector<int>(order, order + 4));

    const std::vector<int16_t> played = Samples(testsupport::readFile(out_));
    size_t first = 0;
    // Skips the silence written before the first buffer; this works only because no buffer holds a
    // zero sample.
    while (first < played.size() && played[first] == 0) {
        ++first;
    }
    // Requires at least one period of kSamples beyond the four runs, so the trailing silence was
    // really observed.
    ASSERT_GE(played.size(), first + 4 * kSamples + kSamples) << "the device played on after the last buffer";
    for (int b = 0; b < 4; ++b) {
        for (int k = 0; k < kSamples; ++k) {
            // Run b must hold order[b]'s value, so the runs read 3000, 1000, 4000, 2000 in that
            // order.
            ASSERT_EQ(played[first + size_t(b * kSamples + k)], int16_t(1000 * (order[b] + 1))) << "buffer " << b;
        }
    }
    for (size_t k = first + 4 * kSamples; k < played.size(); ++k) {
        ASSERT_EQ(played[k], 0) << "sample " << k << " after the last buffer";
    }
}

// Refilling from the procedure keeps the device fed without a gap: a ramp
// written into whichever buffer comes back plays out continuous.
struct Ramp {
    AudioDevice* device = nullptr;
    std::atomic<int> next{0};
    int total = 0;
};

// Once next reaches total it stops queuing, which lets the queue drain; each sample is 1 +
// position % 30000, which is never zero, so the leading-silence skip finds the ramp's start.
void Refill(void* user, int index, uint8_t* data, size_t) {
    Ramp* r = static_cast<Ramp*>(user);
    if (r->next.load() >= r->total) {
        return;
    }
    int16_t* s = reinterpret_cast<int16_t*>(data);
    for (int k = 0; k < kSamples; ++k) {
        s[k] = int16_t(1 + (r->next.load() + k) % 30000);
    }
    r->next += kSamples;
    r->device->Queue(index, kBytes);
}

TEST_F(AudioDeviceTest, RefillFromTheProcedurePlaysWithoutGaps) {
    Ramp ramp;
    // 60 buffers' worth, 19200 samples, is more than the 10 buffers hold, so most of the ramp
    // comes from refills made inside the procedure.
    ramp.total = 60 * kSamples;
    auto device = AudioDevice::Open(AudioDevice::Kind::kPlayback, 10, kBytes, &Refill, &ramp);
    ASSERT_NE(device, nullptr);
    ramp.device = device.get();
    // Primes every buffer by calling Refill directly, which also queues each one; next is 3200
    // when Start runs.
    for (int i = 0; i < 10; ++i) {
        Refill(&ramp, i, device->Buffer(i), kBytes);
    }
    device->Start();
    ASSERT_TRUE(WaitUntil([&] { return ramp.next.load() >= ramp.total && device->QueuedCount() == 0; }));
    device->Close();
    const std::vector<int16_t> played = Samples(testsupport::readFile(out_));
    size_t first = 0;
    while (first < played.size() && played[first] == 0) {
        ++first;
    }
    ASSERT_GE(played.size(), first + size_t(ramp.total));
    for (int k = 0; k < ramp.total; ++k) {
        // Sample k must be 1 + k % 30000, so k = 320, the first sample of the second buffer, must
        // be 321 with no gap before it.
        ASSERT_EQ(played[first + size_t(k)], int16_t(1 + k % 30000)) << "sample " << k;
    }
}

// Capture fills the queued buffers with the file's samples in order; the
// buffers come back whole.
TEST_F(AudioDeviceTest, CaptureFillsBuffersFromTheInput) {
    // 4000 samples; a 320-byte capture buffer holds 160 of them, so the file fills exactly 25
    // buffers.
    std::vector<int16_t> input(25 * 160);
    for (size_t k = 0; k < input.size(); ++k) {
        // The values run from -9000 to 18993, with no wraparound and no zero, so any zero read
        // later is silence past the end of the input.
        input[k] = int16_t(7 * k - 9000);
    }
    testsupport::writeFile(in_, std::string(reinterpret_cast<const char*>(input.data()), input.size() * 2));
    struct Requeue {
        Log log;
        AudioDevice* device = nullptr;
    } r;
    // Records each returned buffer and queues it again at once with 0 bytes, the same way the
    // capture buffers are first queued at 357.
    auto proc = [](void* user, int index, uint8_t* data, size_t bytes) {
        Requeue* q = static_cast<Requeue*>(user);
        Remember(&q->log, index, data, bytes);
        q->device->Queue(index, 0);
    };
    auto device = AudioDevice::Open(AudioDevice::Kind::kCapture, 10, 320, proc, &r);
    ASSERT_NE(device, nullptr);
    r.device = device.get();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(device->Queue(i, 0));
    }
    device->Start();
    // Waits for 30 buffers, 5 more than the input fills, so the check at 370 covers the silence
    // that follows the input.
    ASSERT_TRUE(WaitUntil([&] { return r.log.Count() >= 30; }));
    device->Close();
    const int calls = r.log.calls.load();
    // A call that arrived late would raise the count taken before this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.log.calls.load(), calls) << "no procedure call after Close";
    std::lock_guard<std::mutex> lock(r.log.mutex);
    ASSERT_GE(r.log.captured.size(), input.size());
    for (size_t k = 0; k < input.size(); ++k) {
        ASSERT_EQ(r.log.captured[k], input[k]) << "sample " << k;
    }
    for (size_t k = input.size(); k < r.log.captured.size(); ++k) {
        ASSERT_EQ(r.log.captured[k], 0) << "after the end of the input: silence";
    }
    // The buffers were first queued in index order 0 to 9, so the first ten returns must match
    // their indices.
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(r.log.indices[i], int(i)) << "buffers come back in queue order";
    }
}

TEST_F(AudioDeviceTest, RefusedOpensSayWhy) {
    struct Case {
        AudioDevice::Kind kind;
        int count;
        size_t bytes;
        AudioError expected;
    };
    // Zero buffers, one more than the maximum, an odd byte count that is not whole samples, and
    // zero bytes are argument errors; capture fails at the device because this test writes no
    // input file.
    const Case cases[] = {
        {AudioDevice::Kind::kPlayback, 0, 640, AudioError::kArguments},
        {AudioDevice::Kind::kPlayback, platform::kAudioMaxBuffers + 1, 640, AudioError::kArguments},
        {AudioDevice::Kind::kPlayback, 10, 639, AudioError::kArguments},
        {AudioDevice::Kind::kPlayback, 10, 0, AudioError::kArguments},
        // The disk driver's capture reads a file that is not there.
        {AudioDevice::Kind::kCapture, 10, 320, AudioError::kDevice},
    };
    for (const Case& c : cases) {
        // Preset to kNone so each expected error shows that Open set it.
        AudioError error = AudioError::kNone;
        std::string text;
        Log log;
        EXPECT_EQ(AudioDevice::Open(c.kind, c.count, c.bytes, &Remember, &log, &error, &text), nullptr);
        EXPECT_EQ(error, c.expected) << c.count << " x " << c.bytes;
        EXPECT_FALSE(text.empty());
    }
    // A playback file in a folder that does not exist.
    setenv("SDL_DISKAUDIOFILE", dir_.file("no/such/folder/out.raw").c_str(), 1);
    AudioError error = AudioError::kNone;
    Log log;
    EXPECT_EQ(AudioDevice::Open(AudioDevice::Kind::kPlayback, 10, 640, &Remember, &log, &error), nullptr);
    EXPECT_EQ(error, AudioError::kDevice);
}

// Close while a procedure call is running waits for it and nothing runs after;
// Stop keeps queued buffers; Reset takes them back without calls.
struct Slow {
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    std::atomic<int> afterClose{0};
    std::atomic<bool> closed{false};
};

// The 150 ms sleep makes Close likely to arrive during a call; any call that starts after closed
// is set is counted in afterClose.
void SlowProc(void* user, int, uint8_t*, size_t) {
    Slow* s = static_cast<Slow*>(user);
    if (s->closed.load()) {
        ++s->afterClose;
    }
    s->inside = true;
    ++s->calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    s->inside = false;
}

TEST_F(AudioDeviceTest, CloseWaitsForARunningProcedureAndEndsTheCalls) {
    Slow slow;
    auto device = AudioDevice::Open(AudioDevice::Kind::kPlayback, 10, kBytes, &SlowProc, &slow);
    ASSERT_NE(device, nullptr);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(device->Queue(i, kBytes));
    }
    device->Start();
    ASSERT_TRUE(WaitUntil([&] { return slow.inside.load(); }));
    const auto start = testsupport::Clock::now();
    device->Close();
    // Set only once Close has returned, so any call made after that increments afterClose.
    slow.closed = true;
    EXPECT_FALSE(slow.inside.load()) << "Close returned while the procedure ran";
    // The bound is far above one 150 ms call, so Close waited for the running call and not for the
    // rest of the queue.
    EXPECT_LT(testsupport::MsSince(start), 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(slow.afterClose.load(), 0);
    EXPECT_FALSE(device->Queue(0, kBytes)) << "a closed device takes no buffers";
    device->Close();  // again: nothing happens
}

TEST_F(AudioDeviceTest, StopKeepsQueuedBuffersAndResetTakesThemBack) {
    Log log;
    auto device = AudioDevice::Open(AudioDevice::Kind::kPlayback, 10, kBytes, &Remember, &log);
    ASSERT_NE(device, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(device->Queue(i, kBytes));
    }
    device->Start();
    device->Stop();
    // Some buffers may have played between Start and Stop, so the count is read back here rather
    // than assumed to be 3.
    const int before = device->QueuedCount();
    // The disk driver goes on writing silence while stopped; nothing is played.
    const uintmax_t size = testsupport::readFile(out_).size();
    // The file growing by more than four buffers' worth, 2560 bytes, shows the device kept running
    // while stopped.
    ASSERT_TRUE(WaitUntil([&] { return testsupport::readFile(out_).size() > size + 4 * kBytes; }));
    EXPECT_EQ(device->QueuedCount(), before);
    device->Reset();
    EXPECT_EQ(device->QueuedCount(), 0);
    // Only buffers played before Stop produced calls, one each; Reset adds none.
    EXPECT_EQ(log.Count(), size_t(3 - before)) << "Reset hands nothing back through the procedure";
    EXPECT_TRUE(device->Queue(0, kBytes)) << "a buffer taken back can be queued again";
    device->Start();
    ASSERT_TRUE(WaitUntil([&] { return device->QueuedCount() == 0; }));
    device->Close();
}

}  // namespace
