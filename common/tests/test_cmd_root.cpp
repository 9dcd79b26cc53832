// Command queue ownership of texts, and the callback forwarder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "blockpool.h"
#include "common/CmdCallbackRoot.h"
#include "common/CmdRoot.h"

namespace {

// Origin tag under which the block pool books the text copies that CCmdRoot makes; the tests count
// the blocks still held under it to check that every copy is given back.
const char* const kOrigin = "..\\common\\CmdRoot";

// Returns the number of pool blocks still held under kOrigin. Each test reads it first and
// compares against that value, so blocks held by other code do not affect the check.
int64_t Outstanding() { return BKP_OutstandingBlocksOf(kOrigin, nullptr); }

// Builds a record that points at the caller's text without copying it. nTransNo is cmd times ten,
// so a test can tell that each field came from the matching record; for example, cmd 0xF001 gives
// 0xF001 * 10.
videosdk_cmd_info Record(int32_t cmd, const char* text, int32_t length) {
    videosdk_cmd_info info{};
    info.nCmd = cmd;
    info.nTransNo = cmd * 10;
    info.pText = const_cast<char*>(text);
    info.nTextLen = length;
    info.nGroupId = 3;
    info.nServerId = 1;
    info.nSource = 0;
    info.nReplyKind = 3;
    return info;
}

// Returns a text copy taken from the queue to the pool. A record filled by GetFront holds its own
// pText, so each dequeued record must pass through here or the outstanding count stays raised.
void Free(videosdk_cmd_info& info) {
    BKP_DeleteMem(info.pText, "test", "Free", __LINE__);
    info.pText = nullptr;
}

TEST(CmdRoot, QueueIsFirstInFirstOutWithOwnCopies) {
    const int64_t start = Outstanding();
    {
        CCmdRoot queue;
        std::string texts[] = {R"({"A":1})", R"({"CMDTYPE":"X"})", "z"};
        for (int i = 0; i < 3; ++i) {
            videosdk_cmd_info in = Record(0xF000 + i, texts[i].c_str(), int32_t(texts[i].size()));
            ASSERT_EQ(queue.PutBack(&in), 1);
            // PutBack copies the text into a pool block but does not change the caller's pointer.
            EXPECT_EQ(in.pText, texts[i].c_str());  // the caller's record is left alone
        }
        EXPECT_EQ(queue.GetCount(), 3);
        // Each queued text takes one pool block, so three puts raise the count by exactly three.
        EXPECT_EQ(Outstanding(), start + 3);
        // This turns texts[0] into {"B":1}. The first dequeued text must still read {"A":1}, which
        // shows the queue holds its own copy.
        texts[0][2] = 'B';  // later changes of the caller's text do not reach the copy

        // Records come out in the order they were put in, and every field except pText is carried
        // over unchanged.
        for (int i = 0; i < 3; ++i) {
            videosdk_cmd_info out{};
            ASSERT_EQ(queue.GetFront(&out), 1);
            EXPECT_EQ(out.nCmd, 0xF000 + i);
            EXPECT_EQ(out.nTransNo, (0xF000 + i) * 10);
            EXPECT_EQ(out.nGroupId, 3);
            EXPECT_EQ(out.nServerId, 1);
            EXPECT_EQ(out.nSource, 0);
            EXPECT_EQ(out.nReplyKind, 3);
            ASSERT_NE(out.pText, nullptr);
            EXPECT_NE(out.pText, texts[i].c_str());
            EXPECT_STREQ(out.pText, i == 0 ? R"({"A":1})" : texts[i].c_str());
            // The copy's nTextLen equals its string length, so the stored text is terminated right
            // after the counted bytes.
            EXPECT_EQ(out.nTextLen, int32_t(std::strlen(out.pText)));
            Free(out);
        }
        EXPECT_EQ(queue.GetCount(), 0);
    }
    // The queue is destroyed once it is empty. The count back at start shows the dequeued copies
    // freed by Free were all it held.
    EXPECT_EQ(Outstanding(), start);
}

// GetFront on an empty queue returns 0 and must not write to the destination. The record is filled
// with 0xA5 bytes and compared byte for byte afterwards. A null destination also gives 0.
TEST(CmdRoot, EmptyQueueLeavesDestinationUntouched) {
    CCmdRoot queue;
    videosdk_cmd_info out;
    std::memset(&out, 0xA5, sizeof out);
    videosdk_cmd_info expected = out;
    EXPECT_EQ(queue.GetFront(&out), 0);
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
    EXPECT_EQ(queue.GetFront(nullptr), 0);
}

TEST(CmdRoot, BadRecordsAreRefusedAndQueueNothing) {
    const int64_t start = Outstanding();
    CCmdRoot queue;
    // A null record, a negative length and a length of INT32_MAX are each refused with -1, and
    // none of them takes a pool block or a queue slot.
    EXPECT_EQ(queue.PutBack(nullptr), -1);
    videosdk_cmd_info negative = Record(1, "abc", -1);
    EXPECT_EQ(queue.PutBack(&negative), -1);
    videosdk_cmd_info huge = Record(1, "abc", INT32_MAX);
    EXPECT_EQ(queue.PutBack(&huge), -1);
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(Outstanding(), start);
}

// Stored text for a record's text and stated length.
struct TextCase {
    const char* text;
    int32_t length;
    // The text the copy must hold after PutBack; its strlen is also the nTextLen expected back.
    const char* stored;
};

// Lets gtest print a case by its text and length, showing a null text as (null) instead of passing
// it to the stream.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << (c.text ? c.text : "(null)") << " length " << c.length;
}

class CmdRootText : public ::testing::TestWithParam<TextCase> {};

// Each case checks that the copy stops at whichever comes first, the stated length or the text's
// end. For example, "abcdef" with length 3 gives "abc", and "ab" with length 40 gives "ab". A null
// text gives an empty copy rather than a null pText.
TEST_P(CmdRootText, CopyStaysWithinTextAndLength) {
    const TextCase c = GetParam();
    const int64_t start = Outstanding();
    CCmdRoot queue;
    videosdk_cmd_info in = Record(7, c.text, c.length);
    ASSERT_EQ(queue.PutBack(&in), 1);
    videosdk_cmd_info out{};
    ASSERT_EQ(queue.GetFront(&out), 1);
    ASSERT_NE(out.pText, nullptr);
    EXPECT_STREQ(out.pText, c.stored);
    EXPECT_EQ(out.nTextLen, int32_t(std::strlen(c.stored)));
    Free(out);
    EXPECT_EQ(Outstanding(), start);
}

// The cases cover a length equal to, shorter than and longer than the text, a null text with zero
// and non-zero length, and an empty text.
INSTANTIATE_TEST_SUITE_P(
    Texts, CmdRootText,
    ::testing::Values(TextCase{"{\"A\":1}", 7, "{\"A\":1}"},  // length as stated
                      TextCase{nullptr, 0, ""},                // commands without parameters
                      TextCase{nullptr, 25, ""},               // null text, stray length
                      TextCase{"abcdef", 3, "abc"},            // length shorter than the text
                      TextCase{"ab", 40, "ab"},                // length beyond the text's end
                      TextCase{"", 0, ""}));

// ClearAll must return every queued text to the pool and leave an empty queue that still accepts
// records. The destructor must do the same for the four records still queued when the scope ends.
TEST(CmdRoot, ClearAllAndDestructorReturnEveryText) {
    const int64_t start = Outstanding();
    {
        CCmdRoot queue;
        for (int i = 0; i < 5; ++i) {
            videosdk_cmd_info in = Record(i, "{\"K\":\"v\"}", 9);
            ASSERT_EQ(queue.PutBack(&in), 1);
        }
        EXPECT_EQ(Outstanding(), start + 5);
        queue.ClearAll();
        EXPECT_EQ(Outstanding(), start);
        EXPECT_EQ(queue.GetCount(), 0);
        videosdk_cmd_info out{};
        EXPECT_EQ(queue.GetFront(&out), 0);

        for (int i = 0; i < 4; ++i) {
            videosdk_cmd_info in = Record(i, "x", 1);
            ASSERT_EQ(queue.PutBack(&in), 1);
        }
        EXPECT_EQ(Outstanding(), start + 4);
    }
    EXPECT_EQ(Outstanding(), start);
}

// Four threads each queue 200 records at the same time. Each text is the number t*200+i, which is
// unique across all threads, and nCmd carries the thread index; for example, thread 2's fifth
// record has text 404 and nCmd 2.
TEST(CmdRoot, ConcurrentProducersLoseNothing) {
    const int64_t start = Outstanding();
    CCmdRoot queue;
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string text = std::to_string(t * kEach + i);
                videosdk_cmd_info in = Record(t, text.c_str(), int32_t(text.size()));
                // The return value is not checked here; the count of dequeued records below shows
                // whether any put was lost.
                queue.PutBack(&in);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // seen catches duplicates. lastOfThread checks that records from one thread come out in rising
    // order, matching the order that thread queued them in.
    std::vector<bool> seen(kThreads * kEach, false);
    std::vector<int> lastOfThread(kThreads, -1);
    videosdk_cmd_info out{};
    int got = 0;
    // Drains the queue until GetFront returns 0, parsing each text back to its number and freeing
    // it so the final count returns to start.
    while (queue.GetFront(&out) == 1) {
        const int n = std::stoi(out.pText);
        ASSERT_GE(n, 0);
        ASSERT_LT(n, kThreads * kEach);
        EXPECT_FALSE(seen[size_t(n)]);
        seen[size_t(n)] = true;
        EXPECT_GT(n, lastOfThread[size_t(out.nCmd)]) << "order of one producer kept";
        lastOfThread[size_t(out.nCmd)] = n;
        Free(out);
        ++got;
    }
    EXPECT_EQ(got, kThreads * kEach);
    EXPECT_EQ(Outstanding(), start);
}

// Records the last record passed to Event and how many times Event ran. Event returns 0x1234 so
// the test can see that DoCallback passes the result through.
class CountingCallback : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info* info) override {
        last = info;
        ++calls;
        return 0x1234;
    }
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }

    videosdk_cmd_info* last = nullptr;
    int calls = 0;
};

// With no target, DoCallback returns 0x80F00017 and calls nothing. After SetCallback it passes the
// same record pointer to Event and returns Event's result. Setting null detaches the target again,
// which calls staying at one confirms.
TEST(CmdCallbackRoot, ForwardsToTargetOrReportsNone) {
    CCmdCallbackRoot forwarder;
    videosdk_cmd_info info = Record(0x10000B, "{}", 2);
    EXPECT_EQ(forwarder.DoCallback(&info), 0x80F00017u);

    CountingCallback target;
    EXPECT_EQ(forwarder.SetCallback(&target), 0);
    EXPECT_EQ(forwarder.DoCallback(&info), 0x1234u);
    EXPECT_EQ(target.last, &info);
    EXPECT_EQ(target.calls, 1);

    EXPECT_EQ(forwarder.SetCallback(nullptr), 0);
    EXPECT_EQ(forwarder.DoCallback(&info), 0x80F00017u);
    EXPECT_EQ(target.calls, 1);
}

}  // namespace
