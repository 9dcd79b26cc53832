// The decoder's two-level frame queue on its own: order and contents through
// the memory rings and across the switch to the buffer file, the catch-up to
// the newest key frame, and the refusals that keep the producer from
// overwriting what the consumer has not taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decoder/MediaFrameQueue.h"
#include "platform/DebugSink.h"
#include "testsupport/TempDir.h"

namespace {

using Put = CMediaFrameQueue::PutResult;
using Take = CMediaFrameQueue::TakeResult;

// A frame whose bytes tell its number: a 6-byte header, then the payload.
struct Frame {
    MediaFrameRecord rec{};
    std::vector<uint8_t> bytes;
};

Frame MakeFrame(int32_t number, uint8_t type, int32_t payload) {
    Frame f;
    f.bytes.resize(size_t(6 + payload));
    for (size_t i = 0; i < f.bytes.size(); ++i) {
        f.bytes[i] = uint8_t(number * 31 + int(i) * 7);
    }
    f.rec.nTimeStamp = 1000 + uint64_t(number) * 40;
    f.rec.nFrameType = type;
    f.rec.nHeadLen = 6;
    f.rec.nFrameNo = number;
    f.rec.nPayloadLen = payload;
    f.rec.nFrameTime = 1'700'000'000 + number / 25;
    f.rec.pData = f.bytes.data();
    return f;
}

// The frame a queue gave back is the one made with that number, byte for byte.
::testing::AssertionResult Same(const MediaFrameRecord& got, int32_t number, uint8_t type, int32_t payload) {
    const Frame want = MakeFrame(number, type, payload);
    if (got.nFrameNo != number || got.nFrameType != type || got.nPayloadLen != payload ||
        got.nTimeStamp != want.rec.nTimeStamp || got.nHeadLen != 6) {
        return ::testing::AssertionFailure() << "record of frame " << got.nFrameNo << ", expected " << number;
    }
    if (got.pData == nullptr || std::memcmp(got.pData, want.bytes.data(), want.bytes.size()) != 0) {
        return ::testing::AssertionFailure() << "bytes of frame " << number << " differ";
    }
    return ::testing::AssertionSuccess();
}

uint8_t GopType(int32_t number, int32_t gop) { return number % gop == 0 ? 0 : 1; }

class FrameQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) {
            oldTmp_ = old;
            hadTmp_ = true;
        }
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        ASSERT_EQ(queue_.Init(), 0u);
    }
    void TearDown() override {
        if (hadTmp_) {
            setenv("TMPDIR", oldTmp_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    // TMPDIR names a file: no buffer file can be made.
    void MakeFileUnavailable() {
        const std::string file = tmp_.write("not-a-folder", "x");
        setenv("TMPDIR", file.c_str(), 1);
    }
    Put PutFrame(int32_t number, uint8_t type, int32_t payload) {
        const Frame f = MakeFrame(number, type, payload);
        return queue_.Put(&f.rec);
    }

    testsupport::TempDir tmp_{"framequeue"};
    std::string oldTmp_;
    bool hadTmp_ = false;
    int owner_ = 0;
    CMediaFrameQueue queue_{&owner_};
};

TEST_F(FrameQueueTest, FramesComeOutInOrderAcrossTheEndOfTheDataRing) {
    // 100 000-byte frames: the 21st would pass the 2 MiB end and starts at 0.
    constexpr int32_t kPayload = 100'000 - 6;
    MediaFrameRecord got{};
    for (int32_t n = 0; n < 60; ++n) {
        ASSERT_EQ(PutFrame(n, GopType(n, 25), kPayload), Put::kMemory) << n;
        const CMediaFrameQueue::State s = queue_.GetState();
        if (n == 20) {
            EXPECT_EQ(s.nWriteOffset, 100'000) << "frame 20 went to offset 0";
        }
        // Keep two frames queued so that the ring really wraps under queued data.
        if (n >= 2) {
            ASSERT_EQ(queue_.Take(&got), Take::kFrame);
            EXPECT_TRUE(Same(got, n - 2, GopType(n - 2, 25), kPayload));
        }
    }
    for (int32_t n = 58; n < 60; ++n) {
        ASSERT_EQ(queue_.Take(&got), Take::kFrame);
        EXPECT_TRUE(Same(got, n, GopType(n, 25), kPayload));
    }
    EXPECT_EQ(queue_.Take(&got), Take::kEmpty);
    const CMediaFrameQueue::State s = queue_.GetState();
    EXPECT_EQ(s.nQueuedFrames, 0);
    EXPECT_EQ(s.nQueuedBytes, 0);
    EXPECT_EQ(s.nQueuedVideo, 60) << "video frames count as queued until the decoder is done with them";
    EXPECT_FALSE(queue_.UsesFile());
}

TEST_F(FrameQueueTest, TheHundredSixtiethFrameSwitchesToTheBufferFileAndOrderHolds) {
    platform::DebugCapture debug;
    for (int32_t n = 0; n < 160; ++n) {
        ASSERT_EQ(PutFrame(n, GopType(n, 25), 500 + n), Put::kMemory) << n;
        EXPECT_EQ(queue_.UsesFile(), n == 159) << n;
    }
    EXPECT_TRUE(debug.contains("start use the file buffer")) << debug.text();
    EXPECT_TRUE(debug.contains("current frameid=159, start frameindex=160")) << debug.text();
    for (int32_t n = 160; n < 300; ++n) {
        ASSERT_EQ(PutFrame(n, GopType(n, 25), 500 + n), Put::kFile) << n;
    }
    EXPECT_EQ(queue_.GetState().nQueuedFrames, 300);
    EXPECT_EQ(queue_.FileFrames(), 140);
    MediaFrameRecord got{};
    for (int32_t n = 0; n < 300; ++n) {
        ASSERT_EQ(queue_.Take(&got), Take::kFrame) << n;
        ASSERT_TRUE(Same(got, n, GopType(n, 25), 500 + n));
    }
    EXPECT_EQ(queue_.Take(&got), Take::kEmpty);
    EXPECT_EQ(queue_.GetState().nQueuedFrames, 0);
    // Reset drops the file and its temporary files.
    queue_.Reset();
    EXPECT_FALSE(queue_.UsesFile());
    EXPECT_EQ(PutFrame(0, 0, 10), Put::kMemory);
}

TEST_F(FrameQueueTest, QueuedBytesAbove0x155555SwitchToTheBufferFile) {
    constexpr int32_t kPayload = 200'000;
    for (int32_t n = 0; n < 7; ++n) {
        ASSERT_EQ(PutFrame(n, 0, kPayload), Put::kMemory);
        // 7 x 200 006 = 1 400 042 > 1 398 101 after the 7th.
        EXPECT_EQ(queue_.UsesFile(), n == 6) << n;
    }
    ASSERT_EQ(PutFrame(7, 1, kPayload), Put::kFile);
    MediaFrameRecord got{};
    for (int32_t n = 0; n < 8; ++n) {
        ASSERT_EQ(queue_.Take(&got), Take::kFrame);
        EXPECT_TRUE(Same(got, n, n == 7 ? 1 : 0, kPayload));
    }
}

TEST_F(FrameQueueTest, WithoutBufferFileTheTakeCatchesUpToTheNewestKeyFrame) {
    MakeFileUnavailable();
    platform::DebugCapture debug;
    for (int32_t n = 0; n < 200; ++n) {
        ASSERT_EQ(PutFrame(n, GopType(n, 25), 100), Put::kMemory) << n;
    }
    EXPECT_FALSE(queue_.UsesFile());
    MediaFrameRecord got{};
    ASSERT_EQ(queue_.Take(&got), Take::kFrame);
    EXPECT_TRUE(Same(got, 175, 0, 100)) << "the newest key frame";
    EXPECT_TRUE(debug.contains("the frame overwrite, goto the newest I frame to play instance=")) << debug.text();
    const CMediaFrameQueue::State s = queue_.GetState();
    EXPECT_EQ(s.nQueuedFrames, 24);
    EXPECT_EQ(s.nQueuedBytes, 24 * 106);
    EXPECT_EQ(s.nReadIndex, 176);
    for (int32_t n = 176; n < 200; ++n) {
        ASSERT_EQ(queue_.Take(&got), Take::kFrame);
        EXPECT_TRUE(Same(got, n, 1, 100));
    }
    EXPECT_EQ(queue_.Take(&got), Take::kEmpty);
}

TEST_F(FrameQueueTest, NoKeyFrameAmongTheBacklogDropsItWhole) {
    MakeFileUnavailable();
    for (int32_t n = 0; n < 170; ++n) {
        ASSERT_EQ(PutFrame(n, 1, 100), Put::kMemory);
    }
    MediaFrameRecord got{};
    EXPECT_EQ(queue_.Take(&got), Take::kDiscarded);
    EXPECT_EQ(queue_.Take(&got), Take::kEmpty);
    const CMediaFrameQueue::State s = queue_.GetState();
    EXPECT_EQ(s.nQueuedFrames, 0);
    EXPECT_EQ(s.nQueuedBytes, 0);
    EXPECT_EQ(s.nQueuedVideo, 0);
    // The room is free again.
    ASSERT_EQ(PutFrame(170, 0, 100), Put::kMemory);
    ASSERT_EQ(queue_.Take(&got), Take::kFrame);
    EXPECT_TRUE(Same(got, 170, 0, 100));
}

// A producer far ahead of the consumer, with no buffer file: the record ring
// is full at 240 unread frames. The producer refuses instead of overwriting,
// and after a refused video frame takes none but a key frame.
TEST_F(FrameQueueTest, AFullRecordRingRefusesAndResumesAtAKeyFrame) {
    MakeFileUnavailable();
    for (int32_t n = 0; n < 240; ++n) {
        ASSERT_EQ(PutFrame(n, GopType(n, 50), 100), Put::kMemory) << n;
    }
    EXPECT_EQ(PutFrame(240, 1, 100), Put::kFull);
    EXPECT_EQ(PutFrame(241, 3, 100), Put::kFull) << "audio too: there is no record for it";
    MediaFrameRecord got{};
    // The catch-up frees everything before the newest key frame (200).
    ASSERT_EQ(queue_.Take(&got), Take::kFrame);
    EXPECT_TRUE(Same(got, 200, 0, 100));
    EXPECT_EQ(PutFrame(242, 1, 100), Put::kWaitKey) << "frame 240 is missing: 242 cannot be decoded";
    EXPECT_EQ(PutFrame(243, 3, 100), Put::kMemory) << "audio does not wait";
    EXPECT_EQ(PutFrame(250, 0, 100), Put::kMemory);
    EXPECT_EQ(PutFrame(251, 1, 100), Put::kMemory);
    for (int32_t n = 201; n < 240; ++n) {
        ASSERT_EQ(queue_.Take(&got), Take::kFrame);
        EXPECT_TRUE(Same(got, n, 1, 100));
    }
    for (auto [n, type] : {std::pair{243, uint8_t(3)}, std::pair{250, uint8_t(0)}, std::pair{251, uint8_t(1)}}) {
        ASSERT_EQ(queue_.Take(&got), Take::kFrame);
        EXPECT_TRUE(Same(got, n, type, 100));
    }
}

// The frame the consumer holds (decoded in place) and everything queued after
// it are never overwritten: a frame that finds no room in the data ring is
// refused.
TEST_F(FrameQueueTest, TheDataRingNeverOverwritesWhatIsNotTaken) {
    MakeFileUnavailable();
    constexpr int32_t kPayload = 400'000;
    ASSERT_EQ(PutFrame(0, 0, kPayload), Put::kMemory);
    MediaFrameRecord held{};
    ASSERT_EQ(queue_.Take(&held), Take::kFrame);  // in use from here on
    for (int32_t n = 1; n <= 4; ++n) {
        ASSERT_EQ(PutFrame(n, 1, kPayload), Put::kMemory) << n;
    }
    // 5 x 400 006 bytes are in use; the 6th frame would need the bytes of
    // frame 0 at the start of the ring.
    EXPECT_EQ(PutFrame(5, 1, kPayload), Put::kFull);
    EXPECT_TRUE(Same(held, 0, 0, kPayload)) << "the held frame is intact";
    MediaFrameRecord got{};
    ASSERT_EQ(queue_.Take(&got), Take::kFrame);  // frame 1; frame 0 is released
    EXPECT_TRUE(Same(got, 1, 1, kPayload));
    EXPECT_EQ(PutFrame(6, 1, kPayload), Put::kWaitKey);
    EXPECT_EQ(PutFrame(7, 0, kPayload), Put::kMemory) << "a key frame fits where frame 0 was";
    for (int32_t n : {2, 3, 4}) {
        ASSERT_EQ(queue_.Take(&got), Take::kFrame);
        EXPECT_TRUE(Same(got, n, 1, kPayload));
    }
    ASSERT_EQ(queue_.Take(&got), Take::kFrame);
    EXPECT_TRUE(Same(got, 7, 0, kPayload));
}

TEST_F(FrameQueueTest, MalformedAndOversizedFramesAreRefused) {
    Frame f = MakeFrame(1, 0, 100);
    f.rec.nPayloadLen = -1;
    EXPECT_EQ(queue_.Put(&f.rec), Put::kBadFrame);
    f = MakeFrame(1, 0, 100);
    f.rec.pData = nullptr;
    EXPECT_EQ(queue_.Put(&f.rec), Put::kBadFrame);
    f = MakeFrame(1, 0, 0);
    f.rec.nHeadLen = 0;
    EXPECT_EQ(queue_.Put(&f.rec), Put::kBadFrame) << "no bytes";
    EXPECT_EQ(queue_.Put(nullptr), Put::kBadFrame);

    platform::DebugCapture debug;
    EXPECT_EQ(PutFrame(2, 0, CMediaFrameQueue::kDataRingBytes), Put::kTooLarge);
    EXPECT_TRUE(debug.contains("a frame larger than the memory queue")) << debug.text();
    EXPECT_EQ(PutFrame(3, 1, 100), Put::kWaitKey);
    EXPECT_EQ(PutFrame(4, 0, CMediaFrameQueue::kDataRingBytes - 6), Put::kMemory) << "exactly the ring fits";
    MediaFrameRecord got{};
    ASSERT_EQ(queue_.Take(&got), Take::kFrame);
    EXPECT_TRUE(Same(got, 4, 0, CMediaFrameQueue::kDataRingBytes - 6));
    EXPECT_EQ(queue_.GetState().nQueuedFrames, 0);
}

// Producer and consumer on two threads, the producer bursting ahead so that
// the ring fills, wraps and the buffer file takes over: every frame the
// consumer gets is whole and in order.
TEST_F(FrameQueueTest, TwoThreadsSeeWholeFramesInOrder) {
    constexpr int32_t kFrames = 3000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int32_t n = 0; n < kFrames; ++n) {
            const Put r = PutFrame(n, GopType(n, 25), 1000 + (n % 7) * 3000);
            EXPECT_TRUE(r == Put::kMemory || r == Put::kFile) << n;
            if (n % 100 == 99) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        done.store(true);
    });
    int32_t next = 0;
    MediaFrameRecord got{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (next < kFrames && std::chrono::steady_clock::now() < deadline) {
        if (queue_.Take(&got) != Take::kFrame) {
            std::this_thread::yield();
            continue;
        }
        const ::testing::AssertionResult same = Same(got, next, GopType(next, 25), 1000 + (next % 7) * 3000);
        if (!same) {
            ADD_FAILURE() << same.message();
            break;  // the producer is still joined below
        }
        ++next;
        if (next % 10 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    producer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(next, kFrames);
    EXPECT_TRUE(queue_.UsesFile()) << "the consumer fell behind far enough for the file";
}

}  // namespace
