// Message blocks, message queues and tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "networklib/MyMessageBlock.h"
#include "networklib/MyMessageQueue.h"
#include "networklib/MyTask.h"
#include "testsupport/Wait.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Clock;
using testsupport::MsSince;
using testsupport::StaysFalse;
using testsupport::WaitUntil;

// How long a "has not happened yet" check watches before concluding.
constexpr milliseconds kStillBlocked(200);
// A closed queue's waiters must be back within one wait (1 s); this leaves room
// for a loaded machine.
constexpr int64_t kCloseBoundMs = 3000;

// A block that counts the live instances and carries a tag.
class CountedBlock : public CMyMessageBlock {
public:
    // Each instance adds one to s_nLive and its destructor, which overrides the base one, takes
    // one away. A block released through a CMyMessageBlock pointer is therefore still counted out,
    // and the fixture can spot any block that was never released.
    explicit CountedBlock(int size, int tag = 0) : CMyMessageBlock(size), m_nTag(tag) { ++s_nLive; }
    ~CountedBlock() override { --s_nLive; }
    int Tag() const { return m_nTag; }

    // Atomic because producer, consumer and task threads create and release blocks at the same
    // time.
    static std::atomic<int> s_nLive;

private:
    int m_nTag;
};
std::atomic<int> CountedBlock::s_nLive{0};

// Gives -1 for a block that is not a CountedBlock, and for a null pointer too, since dynamic_cast
// of null yields null. A test that expected a tag then sees a mismatch instead of a crash.
int TagOf(CMyMessageBlock* block) {
    auto* counted = dynamic_cast<CountedBlock*>(block);
    return counted != nullptr ? counted->Tag() : -1;
}

// Checks that every test leaves no counted block behind.
class CountedTest : public ::testing::Test {
protected:
    // Reset before each test so that a leak in an earlier test is not blamed on this one. TearDown
    // then demands that every block created here has been released.
    void SetUp() override { CountedBlock::s_nLive = 0; }
    void TearDown() override { EXPECT_EQ(CountedBlock::s_nLive.load(), 0) << "blocks leaked"; }
};

// ---------------------------------------------------------------------------
// CMyMessageBlock

TEST(MyMessageBlock, NewBlockIsZeroedAndOffsetsMove) {
    // Blocks are freed with Release, never delete. A new block has both positions at the base,
    // Length 0 and all bytes zero.
    auto* mb = new CMyMessageBlock(100);
    EXPECT_EQ(mb->Size(), 100);
    EXPECT_EQ(mb->Length(), 0);
    EXPECT_EQ(mb->Space(), 100);
    EXPECT_EQ(mb->GetContinue(), nullptr);
    EXPECT_TRUE(std::all_of(mb->GetBase(), mb->GetBase() + 100, [](char c) { return c == 0; }));
    EXPECT_EQ(mb->WritePtr(), mb->GetBase());
    EXPECT_EQ(mb->ReadPtr(), mb->GetBase());

    const char text[] = "0123456789";
    // Copy appends at the write position and advances it: write goes 0 to 10. ReadPtr(4) then
    // moves read to 4, so Length = write - read = 10 - 4 = 6 and Space = Size - write = 100 - 10 =
    // 90.
    ASSERT_EQ(mb->Copy(text, 10), 0);
    ASSERT_EQ(mb->ReadPtr(4), 0);
    EXPECT_EQ(mb->Length(), 6);
    EXPECT_EQ(mb->Space(), 90);
    EXPECT_EQ(std::string(mb->ReadPtr(), static_cast<size_t>(mb->Length())), "456789");
    EXPECT_EQ(mb->WritePtr(), mb->GetBase() + 10);

    // Writing in place, then moving the write position by hand.
    std::memcpy(mb->WritePtr(), "ab", 2);
    // The relative move takes write from 10 to 12, so the readable span is bytes 4..11, which is
    // "456789ab".
    ASSERT_EQ(mb->WritePtr(2), 0);
    EXPECT_EQ(std::string(mb->ReadPtr(), static_cast<size_t>(mb->Length())), "456789ab");

    // Reset puts both positions back to the base but does not clear the bytes, as the following
    // check shows.
    mb->Reset();
    EXPECT_EQ(mb->Length(), 0);
    EXPECT_EQ(mb->Space(), 100);
    EXPECT_EQ(std::string(mb->GetBase(), 3), "012");  // the bytes stay
    EXPECT_EQ(mb->Release(), 0);
}

TEST(MyMessageBlock, CopyFillsExactlyToTheEnd) {
    auto* mb = new CMyMessageBlock(8);
    // 4 + 4 = 8 fills the block to exactly Size, so Space becomes 0. A copy that would end exactly
    // at Size is accepted.
    ASSERT_EQ(mb->Copy("abcd", 4), 0);
    ASSERT_EQ(mb->Copy("efgh", 4), 0);
    EXPECT_EQ(mb->Space(), 0);
    EXPECT_EQ(std::string(mb->ReadPtr(), 8), "abcdefgh");
    // A zero-length copy is accepted even when Space is 0.
    EXPECT_EQ(mb->Copy("", 0), 0);  // nothing to add still fits
    mb->Release();
}

// Every refused move or copy leaves the offsets and the bytes as they were.
TEST(MyMessageBlock, OutOfRangeMovesAndCopiesAreRefused) {
    // Each operation runs on a fresh block in the same state and must return -1 without any side
    // effect.
    struct Case {
        const char* name;
        std::function<int(CMyMessageBlock&)> op;
    };
    static const char kData[32] = "abcdefghijklmnopqrstuvwxyz01234";
    const Case cases[] = {
        {"copy past the end", [](CMyMessageBlock& b) { return b.Copy(kData, 14); }},
        {"copy negative length", [](CMyMessageBlock& b) { return b.Copy(kData, -1); }},
        {"copy from null", [](CMyMessageBlock& b) { return b.Copy(nullptr, 1); }},
        {"write position past the end", [](CMyMessageBlock& b) { return b.WritePtr(14); }},
        {"write position before the read position", [](CMyMessageBlock& b) { return b.WritePtr(-5); }},
        {"write position far past the end", [](CMyMessageBlock& b) { return b.WritePtr(INT_MAX); }},
        {"read position past the write position", [](CMyMessageBlock& b) { return b.ReadPtr(5); }},
        {"read position below 0", [](CMyMessageBlock& b) { return b.ReadPtr(-5); }},
        {"read position far below 0", [](CMyMessageBlock& b) { return b.ReadPtr(INT_MIN); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* mb = new CMyMessageBlock(20);
        ASSERT_EQ(mb->Copy("0123456", 7), 0);
        // Out of range against this state: Copy 14 gives 7 + 14 = 21 > 20; WritePtr(14) gives 21;
        // WritePtr(-5) gives 2, which is below read 3; ReadPtr(5) gives 8, past write 7;
        // ReadPtr(-5) gives -2. The INT_MAX and INT_MIN cases need a bound check that cannot
        // overflow in the sum.
        ASSERT_EQ(mb->ReadPtr(3), 0);  // read 3, write 7, size 20
        EXPECT_EQ(c.op(*mb), -1);
        EXPECT_EQ(mb->ReadPtr(), mb->GetBase() + 3);
        EXPECT_EQ(mb->WritePtr(), mb->GetBase() + 7);
        // Eight bytes are compared, including the zero after "0123456", so a refused copy that
        // wrote even part of its data would show here.
        EXPECT_EQ(std::string(mb->GetBase(), 8), std::string("0123456\0", 8));
        mb->Release();
    }
}

TEST(MyMessageBlock, MovesWithinBoundsAreAccepted) {
    auto* mb = new CMyMessageBlock(10);
    // Both bounds are inclusive. Write may reach Size (10) and read may reach write (10), which
    // leaves Length 0. ReadPtr(-10) goes back to 0, so Length is 10. WritePtr(-4) then puts write
    // at 6, so Space is 10 - 6 = 4.
    EXPECT_EQ(mb->WritePtr(10), 0);  // up to Size exactly
    EXPECT_EQ(mb->ReadPtr(10), 0);   // up to the write position exactly
    EXPECT_EQ(mb->Length(), 0);
    EXPECT_EQ(mb->ReadPtr(-10), 0);  // back to 0
    EXPECT_EQ(mb->Length(), 10);
    EXPECT_EQ(mb->WritePtr(-4), 0);
    EXPECT_EQ(mb->Space(), 4);
    mb->Release();
}

// The constructor refuses a negative size by throwing the int -1, so only catch (int) sees it.
// Release runs only if no exception was thrown.
TEST(MyMessageBlock, NegativeSizeThrowsMinusOne) {
    for (int size : {-1, -100, INT_MIN}) {
        SCOPED_TRACE(size);
        try {
            CMyMessageBlock* mb = new CMyMessageBlock(size);
            mb->Release();
            ADD_FAILURE() << "no exception";
        } catch (int e) {
            EXPECT_EQ(e, -1);
        }
    }
}

TEST(MyMessageBlock, EmptyBlockHasNoRoom) {
    // A zero-size block still has a non-null base, but even a one-byte Copy does not fit.
    auto* mb = new CMyMessageBlock(0);
    EXPECT_EQ(mb->Size(), 0);
    EXPECT_EQ(mb->Space(), 0);
    EXPECT_NE(mb->GetBase(), nullptr);
    EXPECT_EQ(mb->Copy("x", 1), -1);
    mb->Release();
}

class MyMessageBlockChain : public CountedTest {};

TEST_F(MyMessageBlockChain, ReleaseFreesTheWholeChain) {
    auto* head = new CountedBlock(16, 1);
    auto* second = new CountedBlock(16, 2);
    auto* third = new CountedBlock(16, 3);
    // Release on the head follows the continuation links and frees all three blocks, as s_nLive
    // dropping from 3 to 0 shows.
    head->SetContinue(second);
    second->SetContinue(third);
    EXPECT_EQ(head->GetContinue(), second);
    EXPECT_EQ(CountedBlock::s_nLive.load(), 3);
    EXPECT_EQ(head->Release(), 0);
    EXPECT_EQ(CountedBlock::s_nLive.load(), 0);
}

TEST_F(MyMessageBlockChain, ReleaseOfTheMiddleLeavesTheHeadAlone) {
    auto* head = new CountedBlock(16, 1);
    auto* second = new CountedBlock(16, 2);
    auto* third = new CountedBlock(16, 3);
    head->SetContinue(second);
    second->SetContinue(third);
    // With head detached, releasing second frees second and third only, so one block (head) stays
    // live until its own Release.
    head->SetContinue(nullptr);  // the owner detaches the rest first
    second->Release();
    EXPECT_EQ(CountedBlock::s_nLive.load(), 1);
    head->Release();
}

TEST_F(MyMessageBlockChain, LongChainReleasesWithoutRecursion) {
    // A release that recursed once per link would need 200000 nested frames. The chain must be
    // freed by a loop.
    constexpr int kLength = 200000;  // deep enough to overflow a recursive release
    auto* head = new CountedBlock(1);
    CMyMessageBlock* last = head;
    for (int i = 1; i < kLength; ++i) {
        auto* next = new CountedBlock(1);
        last->SetContinue(next);
        last = next;
    }
    EXPECT_EQ(CountedBlock::s_nLive.load(), kLength);
    head->Release();
    EXPECT_EQ(CountedBlock::s_nLive.load(), 0);
}

TEST_F(MyMessageBlockChain, ChainLoopingBackToItsHeadIsReleasedOnce) {
    auto* head = new CountedBlock(4);
    auto* second = new CountedBlock(4);
    head->SetContinue(second);
    // The last link points back at head, so the walk must stop on reaching head again instead of
    // freeing it twice.
    second->SetContinue(head);
    head->Release();  // ASan reports a double free if the loop is followed
    EXPECT_EQ(CountedBlock::s_nLive.load(), 0);
}

// ---------------------------------------------------------------------------
// CMyMessageQueue: order and results

class MyMessageQueue : public CountedTest {};

TEST_F(MyMessageQueue, TailInHeadOutIsFifoAndHeadInTailOutToo) {
    CMyMessageQueue q;
    EXPECT_TRUE(q.IsEmpty());
    // EnqueueTail returns the message count after the insertion: 1, 2, 3.
    EXPECT_EQ(q.EnqueueTail(new CountedBlock(10, 1)), 1);
    EXPECT_EQ(q.EnqueueTail(new CountedBlock(10, 2)), 2);
    EXPECT_EQ(q.EnqueueTail(new CountedBlock(10, 3)), 3);
    EXPECT_EQ(q.MessageCount(), 3);
    EXPECT_FALSE(q.IsEmpty());

    // Dequeue returns the count left after the removal: 3 queued gives 2, then 1, then 0.
    const int expectedRc[] = {2, 1, 0};
    for (int i = 0; i < 3; ++i) {
        CMyMessageBlock* mb = nullptr;
        EXPECT_EQ(q.DequeueHead(mb), expectedRc[i]);
        ASSERT_NE(mb, nullptr);
        EXPECT_EQ(TagOf(mb), i + 1);
        mb->Release();
    }
    EXPECT_TRUE(q.IsEmpty());

    EXPECT_EQ(q.EnqueueHead(new CountedBlock(10, 4)), 1);
    CMyMessageBlock* mb = nullptr;
    // On a one-block queue, head and tail are the same block, so DequeueTail returns it and leaves
    // 0.
    EXPECT_EQ(q.DequeueTail(mb), 0);
    EXPECT_EQ(TagOf(mb), 4);
    mb->Release();

    // Head in, tail out keeps order; head in, head out reverses it.
    for (int tag = 1; tag <= 3; ++tag) {
        q.EnqueueHead(new CountedBlock(10, tag));
    }
    for (int tag = 1; tag <= 3; ++tag) {
        // EnqueueHead of 1, 2, 3 gives 3 2 1 from the head. Taking from the tail yields 1, 2, 3
        // and leaves 2, 1, 0, which is 3 - tag.
        ASSERT_EQ(q.DequeueTail(mb), 3 - tag);
        EXPECT_EQ(TagOf(mb), tag);
        mb->Release();
    }
    for (int tag = 1; tag <= 3; ++tag) {
        q.EnqueueHead(new CountedBlock(10, tag));
    }
    for (int tag = 3; tag >= 1; --tag) {
        // Taking from the head yields 3, 2, 1 and leaves tag - 1 each time.
        ASSERT_EQ(q.DequeueHead(mb), tag - 1);
        EXPECT_EQ(TagOf(mb), tag);
        mb->Release();
    }
}

TEST_F(MyMessageQueue, MixedEndsKeepTheListConsistent) {
    CMyMessageQueue q;
    // Builds 3 1 2 4 (head first).
    q.EnqueueTail(new CountedBlock(1, 1));
    q.EnqueueTail(new CountedBlock(1, 2));
    q.EnqueueHead(new CountedBlock(1, 3));
    q.EnqueueTail(new CountedBlock(1, 4));
    CMyMessageBlock* mb = nullptr;
    std::vector<int> got;
    // From 3 1 2 4: tail gives 4, leaving 3. Head then gives 3, leaving 1 2. Head gives 1, and
    // putting 1 back at the head makes 1 2 again with count 2. Tail gives 2, then 1.
    ASSERT_EQ(q.DequeueTail(mb), 3);
    got.push_back(TagOf(mb));
    mb->Release();
    ASSERT_EQ(q.DequeueHead(mb), 2);
    got.push_back(TagOf(mb));
    mb->Release();
    // A taken block has clean links and can be queued again.
    ASSERT_EQ(q.DequeueHead(mb), 1);
    got.push_back(TagOf(mb));
    ASSERT_EQ(q.EnqueueHead(mb), 2);
    ASSERT_EQ(q.DequeueTail(mb), 1);
    got.push_back(TagOf(mb));
    mb->Release();
    ASSERT_EQ(q.DequeueTail(mb), 0);
    got.push_back(TagOf(mb));
    mb->Release();
    EXPECT_EQ(got, (std::vector<int>{4, 3, 1, 2, 1}));
}

TEST_F(MyMessageQueue, NullOrAlreadyQueuedBlockIsRefused) {
    CMyMessageQueue q;
    // A null block is refused with -1 and the count stays 0.
    EXPECT_EQ(q.EnqueueTail(nullptr), -1);
    EXPECT_EQ(q.EnqueueHead(nullptr), -1);
    EXPECT_EQ(q.MessageCount(), 0);

    auto* first = new CountedBlock(10, 1);
    auto* second = new CountedBlock(10, 2);
    ASSERT_EQ(q.EnqueueTail(first), 1);
    EXPECT_EQ(q.EnqueueTail(first), -1);  // sole block: head of this queue
    ASSERT_EQ(q.EnqueueTail(second), 2);
    // A block already in this queue is refused whether it sits at the head (first) or the tail
    // (second), and the count stays 2.
    EXPECT_EQ(q.EnqueueHead(first), -1);
    EXPECT_EQ(q.EnqueueTail(second), -1);
    EXPECT_EQ(q.MessageCount(), 2);

    CMyMessageBlock* mb = nullptr;
    ASSERT_EQ(q.DequeueHead(mb), 1);
    EXPECT_EQ(mb, first);
    mb->Release();
    ASSERT_EQ(q.DequeueHead(mb), 0);
    EXPECT_EQ(mb, second);
    mb->Release();
}

// The cases show that IsFull sums the blocks' Size, not their Length, and compares the sum with
// 16384 whatever limit Open set. 16384 is not full, 16385 is full, 8000 + 8000 = 16000 is not
// full, and an empty queue is not full.
TEST_F(MyMessageQueue, IsFullCountsCapacityAgainstTheDefaultLimit) {
    struct Case {
        int limit;
        std::vector<int> sizes;
        bool full;
    };
    const Case cases[] = {
        {3 * 1024 * 1024, {20000}, true},  // a raised limit does not move the mark
        {3 * 1024 * 1024, {16384}, false},
        {3 * 1024 * 1024, {16384, 1}, true},
        {16384, {8000, 8000}, false},
        {16384, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.sizes.size() << " blocks");
        CMyMessageQueue q;
        ASSERT_EQ(q.Open(c.limit), 0);
        for (int size : c.sizes) {
            // Size differs from Length here: Length is 1 after the WritePtr below.
            auto* mb = new CountedBlock(size);
            mb->WritePtr(1);  // Length is not what counts
            ASSERT_GT(q.EnqueueTail(mb), 0);
        }
        EXPECT_EQ(q.IsFull(), c.full);
    }
}

// Open(-1) returns -3 and SetQueueSize(-5) is ignored, so 30000 remains the limit. Two 15000
// blocks total exactly 30000 and both go in at once, so a total equal to the limit still fits.
// Under 16384 the second one would have waited.
TEST_F(MyMessageQueue, NegativeLimitIsRefusedAndTheOldOneStays) {
    CMyMessageQueue q;
    ASSERT_EQ(q.Open(30000), 0);
    EXPECT_EQ(q.Open(-1), -3);
    q.SetQueueSize(-5);
    // 30000 still holds: both fit without waiting.
    EXPECT_EQ(q.EnqueueTail(new CountedBlock(15000)), 1);
    EXPECT_EQ(q.EnqueueTail(new CountedBlock(15000)), 2);
}

// Destroying the queue releases every queued block together with its continuation chain: 3 live
// blocks become 0.
TEST_F(MyMessageQueue, DestructorReleasesQueuedChains) {
    {
        CMyMessageQueue q;
        auto* head = new CountedBlock(10);
        head->SetContinue(new CountedBlock(10));
        q.EnqueueTail(head);
        q.EnqueueTail(new CountedBlock(10));
        EXPECT_EQ(CountedBlock::s_nLive.load(), 3);
    }
    EXPECT_EQ(CountedBlock::s_nLive.load(), 0);
}

// ---------------------------------------------------------------------------
// CMyMessageQueue: waiting and closing

TEST_F(MyMessageQueue, ProducerWaitsForRoomUntilAConsumerTakesABlock) {
    CMyMessageQueue q;  // limit 16384
    // 10000 + 10000 = 20000 exceeds 16384, so the producer below must wait for room.
    ASSERT_EQ(q.EnqueueTail(new CountedBlock(10000, 1)), 1);

    std::atomic<bool> done{false};
    std::atomic<int> rc{99};
    std::thread producer([&] {
        rc = q.EnqueueTail(new CountedBlock(10000, 2));
        done = true;
    });
    EXPECT_TRUE(StaysFalse([&] { return done.load(); }, kStillBlocked));
    EXPECT_EQ(q.MessageCount(), 1);

    CMyMessageBlock* mb = nullptr;
    // Taking block 1 brings the total down to 10000, so the waiting block now fits. The producer's
    // return value is 1 because it is counted after the removal.
    ASSERT_EQ(q.DequeueHead(mb), 0);
    EXPECT_EQ(TagOf(mb), 1);
    mb->Release();
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    producer.join();
    EXPECT_EQ(rc.load(), 1);
    ASSERT_EQ(q.DequeueHead(mb), 0);
    EXPECT_EQ(TagOf(mb), 2);
    mb->Release();
}

TEST_F(MyMessageQueue, RaisingTheLimitLetsAWaitingProducerIn) {
    CMyMessageQueue q;
    // A second 10000 would make 20000 > 16384. Raising the limit to 20000 makes the total equal to
    // the limit, which fits, so the producer returns count 2.
    ASSERT_EQ(q.EnqueueTail(new CountedBlock(10000)), 1);
    std::atomic<int> rc{99};
    std::thread producer([&] { rc = q.EnqueueTail(new CountedBlock(10000)); });
    EXPECT_TRUE(StaysFalse([&] { return rc.load() != 99; }, kStillBlocked));
    q.SetQueueSize(20000);  // nobody signals: the bounded wait re-checks
    EXPECT_TRUE(WaitUntil([&] { return rc.load() != 99; }));
    producer.join();
    EXPECT_EQ(rc.load(), 2);
}

// A producer whose insertion failed still owns its block.
int EnqueueOrRelease(CMyMessageQueue& q, int size, bool atHead) {
    // Any result other than -1 means the queue took the block. Only -1 leaves it with the caller,
    // who must release it or it counts as leaked.
    auto* mb = new CountedBlock(size);
    const int rc = atHead ? q.EnqueueHead(mb) : q.EnqueueTail(mb);
    if (rc == -1) {
        mb->Release();
    }
    return rc;
}

// Each kind of waiter comes back with -1 within one wait when another thread closes.
TEST_F(MyMessageQueue, CloseWakesEveryKindOfWaiter) {
    struct Case {
        const char* name;
        int limit;
        int prefill;  // bytes queued before the waiter starts (0: none)
        std::function<int(CMyMessageQueue&)> wait;
    };
    const Case cases[] = {
        {"DequeueHead on empty", 16384, 0,
         [](CMyMessageQueue& q) {
             // A non-null sentinel checks that a failing DequeueHead clears mb to nullptr. 1000 is
             // returned otherwise so that the -1 expectation fails.
             CMyMessageBlock* mb = reinterpret_cast<CMyMessageBlock*>(1);
             int rc = q.DequeueHead(mb);
             return mb == nullptr ? rc : 1000;
         }},
        {"DequeueTail on empty", 16384, 0,
         [](CMyMessageQueue& q) {
             CMyMessageBlock* mb = nullptr;
             return q.DequeueTail(mb);
         }},
        {"EnqueueTail on full", 16384, 10000, [](CMyMessageQueue& q) { return EnqueueOrRelease(q, 10000, false); }},
        {"EnqueueHead on full", 16384, 10000, [](CMyMessageQueue& q) { return EnqueueOrRelease(q, 10000, true); }},
        {"block larger than the limit", 100, 0, [](CMyMessageQueue& q) { return EnqueueOrRelease(q, 101, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMyMessageQueue q;
        q.Open(c.limit);
        if (c.prefill > 0) {
            ASSERT_EQ(q.EnqueueTail(new CountedBlock(c.prefill)), 1);
        }
        std::atomic<int> rc{99};
        std::atomic<int64_t> returnedAt{-1};
        const auto start = Clock::now();
        std::thread waiter([&] {
            rc = c.wait(q);
            returnedAt = MsSince(start);
        });
        // Confirms that the waiter is really blocked before Close, so the -1 result comes from the
        // close and not from an immediate refusal.
        EXPECT_TRUE(StaysFalse([&] { return rc.load() != 99; }, kStillBlocked));
        const int64_t closedAt = MsSince(start);
        EXPECT_EQ(q.Close(), 0);
        EXPECT_TRUE(WaitUntil([&] { return rc.load() != 99; }));
        waiter.join();
        EXPECT_EQ(rc.load(), -1);
        EXPECT_LT(returnedAt.load() - closedAt, kCloseBoundMs);
        // Close also released the prefilled block, and a refused producer released its own block
        // through EnqueueOrRelease, so nothing is left live.
        EXPECT_EQ(q.MessageCount(), 0);
        EXPECT_EQ(CountedBlock::s_nLive.load(), 0);
    }
}

TEST_F(MyMessageQueue, ManyWaitersAllReturnOnClose) {
    CMyMessageQueue q;
    constexpr int kConsumers = 6;
    std::atomic<int> returned{0};
    std::atomic<int> minusOne{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConsumers; ++i) {
        threads.emplace_back([&] {
            CMyMessageBlock* mb = nullptr;
            // Every consumer waits on an empty queue. All six must come back with -1, not just one
            // of them.
            if (q.DequeueHead(mb) == -1) {
                ++minusOne;
            }
            ++returned;
        });
    }
    EXPECT_TRUE(StaysFalse([&] { return returned.load() > 0; }, kStillBlocked));
    const auto closedAt = Clock::now();
    q.Close();
    EXPECT_TRUE(WaitUntil([&] { return returned.load() == kConsumers; }));
    EXPECT_LT(MsSince(closedAt), kCloseBoundMs);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(minusOne.load(), kConsumers);
}

TEST_F(MyMessageQueue, CloseReleasesQueuedChainsAndEmptiesTheQueue) {
    CMyMessageQueue q;
    // 1 MB keeps all three chains well clear of the limit, however the continuation blocks are
    // counted, so no insertion waits.
    q.Open(1 << 20);
    for (int i = 0; i < 3; ++i) {
        auto* head = new CountedBlock(100, i);
        auto* cont = new CountedBlock(100);
        cont->SetContinue(new CountedBlock(100));
        head->SetContinue(cont);
        ASSERT_EQ(q.EnqueueTail(head), i + 1);
    }
    EXPECT_EQ(CountedBlock::s_nLive.load(), 9);
    // Close releases every queued chain, all 9 blocks, and leaves the queue empty and not full.
    EXPECT_EQ(q.Close(), 0);
    EXPECT_EQ(CountedBlock::s_nLive.load(), 0);
    EXPECT_EQ(q.MessageCount(), 0);
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.IsFull());
}

TEST_F(MyMessageQueue, ClosedQueueReturnsWhatItHoldsThenMinusOne) {
    CMyMessageQueue q;
    // Closing a fresh queue is allowed. A later DequeueHead on the empty closed queue returns -1
    // and clears mb at once instead of waiting.
    q.Close();
    EXPECT_EQ(q.MessageCount(), 0);
    EXPECT_TRUE(q.IsEmpty());

    auto start = Clock::now();
    CMyMessageBlock* mb = nullptr;
    EXPECT_EQ(q.DequeueHead(mb), -1);
    EXPECT_EQ(mb, nullptr);
    EXPECT_LT(MsSince(start), kCloseBoundMs);

    // Insertions that need no room still go in, and come out again.
    EXPECT_EQ(q.EnqueueTail(new CountedBlock(10, 7)), 1);
    EXPECT_EQ(q.DequeueHead(mb), 0);
    EXPECT_EQ(TagOf(mb), 7);
    mb->Release();

    // One that needs room fails instead of waiting.
    ASSERT_EQ(q.EnqueueTail(new CountedBlock(16000)), 1);
    auto* big = new CountedBlock(16000);
    start = Clock::now();
    EXPECT_EQ(q.EnqueueTail(big), -1);
    EXPECT_LT(MsSince(start), kCloseBoundMs);
    big->Release();
    q.Close();  // a second Close releases what went in since
    EXPECT_EQ(q.MessageCount(), 0);
}

// Several producers and consumers through a queue that holds only a few blocks:
// every block arrives exactly once, none is left over.
TEST_F(MyMessageQueue, ManyProducersAndConsumersDeliverEveryBlockOnce) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 2000;
    constexpr int kTotal = kProducers * kPerProducer;
    CMyMessageQueue q;
    // Each block has Size 256, so 4 * 256 = 1024 admits at most four. The largest count seen (rc +
    // 1, the count before a removal) must stay at or below 4.
    q.Open(4 * 256);  // four 256-byte blocks at most

    std::vector<std::atomic<int>> seen(kTotal);
    std::atomic<int> received{0};
    std::atomic<int> producerFailures{0};
    std::atomic<int> maxQueued{0};

    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            for (;;) {
                CMyMessageBlock* mb = nullptr;
                // Even-numbered consumers take from the head and odd-numbered ones from the tail,
                // so both ends are raced.
                const int rc = (c % 2 == 0) ? q.DequeueHead(mb) : q.DequeueTail(mb);
                if (rc == -1) {
                    return;
                }
                int expectedMax = maxQueued.load();
                // Raises maxQueued only when rc + 1 is larger. On failure compare_exchange_weak
                // reloads expectedMax, and the loop re-tests it.
                while (rc + 1 > expectedMax && !maxQueued.compare_exchange_weak(expectedMax, rc + 1)) {
                }
                int tag = -1;
                // The tag is read from the payload and must match the CountedBlock tag, so a block
                // whose bytes and identity disagree is not counted as seen.
                std::memcpy(&tag, mb->ReadPtr(), sizeof tag);
                if (tag >= 0 && tag < kTotal && tag == TagOf(mb)) {
                    seen[tag].fetch_add(1);
                }
                mb->Release();
                ++received;
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                const int tag = p * kPerProducer + i;
                auto* mb = new CountedBlock(256, tag);
                mb->Copy(&tag, sizeof tag);
                // Every third block goes in at the head. With room for four blocks, a successful
                // insertion must report a count from 1 to 4.
                const int rc = (i % 3 == 0) ? q.EnqueueHead(mb) : q.EnqueueTail(mb);
                if (rc < 1 || rc > 4) {
                    ++producerFailures;
                    if (rc == -1) {
                        mb->Release();
                    }
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    // Waits until all blocks are consumed before closing, because Close releases whatever is still
    // queued and those blocks would never be seen.
    EXPECT_TRUE(WaitUntil([&] { return received.load() == kTotal; }, milliseconds(60000)));
    q.Close();
    for (auto& t : consumers) {
        t.join();
    }
    EXPECT_EQ(producerFailures.load(), 0);
    EXPECT_EQ(received.load(), kTotal);
    EXPECT_LE(maxQueued.load(), 4);
    int wrong = 0;
    for (int i = 0; i < kTotal; ++i) {
        if (seen[i].load() != 1) {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------
// CMyTask

// Threads take blocks off the task's queue until it is closed.
class WorkerTask : public CMyTask {
public:
    // Starts m_nThreads threads with 256 KB stacks through Active and stores arg so the test can
    // see that Open received it.
    int Open(void* arg) override {
        m_pOpenArg = arg;
        return Active(m_nThreads, 256 * 1024);
    }
    // Closing the queue first is what lets Wait return. Run leaves its loop only when Dequeue
    // gives -1, and on an open, empty queue Dequeue keeps waiting.
    int Close() override {
        GetMsgQueue()->Close();
        Wait();
        return 0;
    }
    void Run() override {
        // m_nRunning counts the threads currently inside Run. Each thread records its id so the
        // test can count distinct threads.
        m_nRunning.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(m_ThreadLock);
            m_Threads.push_back(std::this_thread::get_id());
        }
        CMyMessageBlock* mb = nullptr;
        while (Dequeue(mb) != -1) {
            int value = 0;
            // The payload's first int is the value IntBlock wrote.
            std::memcpy(&value, mb->ReadPtr(), sizeof value);
            m_nSum.fetch_add(value);
            m_nHandled.fetch_add(1);
            mb->Release();
        }
        m_nRunning.fetch_sub(1);
    }

    // Accessors for tests that drive the protected interface.
    using CMyTask::GetMsgQueue;
    using CMyTask::SetMsgQueue;
    using CMyTask::Wait;

    // Public so tests can read them. The counters are atomic because the worker threads update
    // them.
    int m_nThreads = 3;
    void* m_pOpenArg = nullptr;
    std::atomic<int> m_nRunning{0};
    std::atomic<int> m_nHandled{0};
    std::atomic<long> m_nSum{0};
    std::mutex m_ThreadLock;
    std::vector<std::thread::id> m_Threads;
};

// The tag and the payload carry the same value, so TagOf and the payload both identify the block.
CMyMessageBlock* IntBlock(int value) {
    auto* mb = new CountedBlock(64, value);
    mb->Copy(&value, sizeof value);
    return mb;
}

class MyTask : public CountedTest {};

TEST_F(MyTask, ThreadsDrainTheQueueAndEndOnClose) {
    WorkerTask task;
    int arg = 0;
    ASSERT_EQ(task.Open(&arg), 0);
    EXPECT_EQ(task.m_pOpenArg, &arg);
    ASSERT_TRUE(WaitUntil([&] { return task.m_nRunning.load() == 3; }));

    long expected = 0;
    for (int i = 1; i <= 300; ++i) {
        // Workers take blocks concurrently, so the count returned varies; at least 1 only shows
        // the insertion succeeded.
        ASSERT_GE(task.Enqueue(IntBlock(i)), 1);
        expected += i;
    }
    EXPECT_TRUE(WaitUntil([&] { return task.m_nHandled.load() == 300; }));
    // 1 + 2 + ... + 300 = 45150. Each block must be handled exactly once.
    EXPECT_EQ(task.m_nSum.load(), expected);

    const auto start = Clock::now();
    EXPECT_EQ(task.Close(), 0);  // returns only once every thread has left Run
    EXPECT_LT(MsSince(start), kCloseBoundMs);
    EXPECT_EQ(task.m_nRunning.load(), 0);
    std::vector<std::thread::id> ids = task.m_Threads;
    std::sort(ids.begin(), ids.end());
    // After sorting, unique leaves one entry per distinct thread id, which must be 3 separate
    // threads.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), 3);
}

TEST_F(MyTask, EnqueueAndDequeueUseTheTasksQueue) {
    // Nobody takes from the queue, so the counts returned are exact.
    WorkerTask task;  // never opened: no threads
    EXPECT_EQ(task.Enqueue(nullptr), -1);
    EXPECT_EQ(task.Enqueue(IntBlock(1)), 1);
    EXPECT_EQ(task.Enqueue(IntBlock(2)), 2);
    EXPECT_EQ(task.GetMsgQueue()->MessageCount(), 2);
    CMyMessageBlock* mb = nullptr;
    // Dequeue takes from the front, giving block 1 and reporting 1 block left.
    EXPECT_EQ(task.Dequeue(mb), 1);
    EXPECT_EQ(TagOf(mb), 1);
    mb->Release();
    // The block left in the queue goes with the task.
}

TEST_F(MyTask, ReplacedQueueStaysWithTheCaller) {
    // Allocated on the heap so the test controls when the task, and with it the queue it holds, is
    // destroyed.
    auto* task = new WorkerTask;
    CMyMessageQueue* own = task->GetMsgQueue();
    ASSERT_NE(own, nullptr);
    auto* other = new CMyMessageQueue;
    task->SetMsgQueue(other);
    EXPECT_EQ(task->GetMsgQueue(), other);
    EXPECT_EQ(task->Enqueue(IntBlock(5)), 1);
    EXPECT_EQ(other->MessageCount(), 1);
    EXPECT_EQ(own->MessageCount(), 0);
    delete task;  // destroys the queue it holds now (and its block)
    EXPECT_EQ(CountedBlock::s_nLive.load(), 0);
    // The replaced queue outlives the task, and its destructor releases block 6 on delete.
    EXPECT_EQ(own->EnqueueTail(IntBlock(6)), 1);  // still alive: ours to delete
    delete own;
}

TEST_F(MyTask, TaskWithoutQueueRefusesBlocks) {
    WorkerTask task;
    CMyMessageQueue* own = task.GetMsgQueue();
    // With no queue, Enqueue refuses with -1 and Dequeue returns -1 and clears out. The block
    // stays the caller's, and so does the detached queue.
    task.SetMsgQueue(nullptr);
    auto* mb = IntBlock(1);
    EXPECT_EQ(task.Enqueue(mb), -1);
    CMyMessageBlock* out = mb;
    EXPECT_EQ(task.Dequeue(out), -1);
    EXPECT_EQ(out, nullptr);
    mb->Release();
    delete own;
}

TEST_F(MyTask, TaskFuncBaseSkipsANullTask) {
    // A null task argument returns 0 without running anything.
    EXPECT_EQ(CMyTask::TaskFuncBase(nullptr), 0u);
}

TEST_F(MyTask, WaitCollectsOnlyThisTasksThreads) {
    WorkerTask first;
    WorkerTask second;
    first.m_nThreads = 2;
    second.m_nThreads = 2;
    ASSERT_EQ(first.Open(nullptr), 0);
    ASSERT_EQ(second.Open(nullptr), 0);
    ASSERT_TRUE(WaitUntil([&] { return first.m_nRunning.load() == 2 && second.m_nRunning.load() == 2; }));
    // first.Close joins only first's threads: second's two threads are still running afterwards
    // and still serve its queue.
    EXPECT_EQ(first.Close(), 0);
    EXPECT_EQ(first.m_nRunning.load(), 0);
    EXPECT_EQ(second.m_nRunning.load(), 2);  // untouched by the first task's wait
    EXPECT_EQ(second.Enqueue(IntBlock(9)), 1);
    EXPECT_TRUE(WaitUntil([&] { return second.m_nHandled.load() == 1; }));
    EXPECT_EQ(second.Close(), 0);
    EXPECT_EQ(second.m_nRunning.load(), 0);
}

}  // namespace
