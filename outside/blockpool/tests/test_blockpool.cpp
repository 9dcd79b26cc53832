/*
 * Drives the block pool through its C interface with googletest: accounting by origin, origin
 * identity by text, size edges, refused deletes, the debug output switch, report format and
 * truncation, leak reporting, table growth and concurrency. The pool is process-wide, so
 * BlockPoolTest records the global block and byte totals in SetUp and each test frees what it made
 * and checks those totals again through ExpectBackToStart. StderrOf switches QLIX_DEBUG around one
 * call and captures stderr, which only receives pool text when no platform::OutputDebugStringA
 * hook is linked, because DebugOutput prefers the hook. Report sizes its buffer with a null query
 * before filling it.
 */
#include "blockpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Other tests may hold blocks of their own origins; each test compares against
// the numbers it found at its start and uses origins only it uses.
class BlockPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        blocks0_ = BKP_OutstandingBlocks();
        bytes0_ = BKP_OutstandingBytes();
    }
    void ExpectBackToStart() {
        EXPECT_EQ(BKP_OutstandingBlocks(), blocks0_);
        EXPECT_EQ(BKP_OutstandingBytes(), bytes0_);
    }
    // BKP_Report(nullptr, 0) returns the full length without the NUL, so need + 1 bytes hold the
    // whole text; the second call must return the same length, which fails if an origin gained or
    // lost blocks in between, and resize drops the NUL.
    std::string Report() {
        int32_t need = BKP_Report(nullptr, 0);
        std::string text(static_cast<size_t>(need) + 1, '\0');
        int32_t again = BKP_Report(text.data(), need + 1);
        EXPECT_EQ(again, need);
        text.resize(static_cast<size_t>(need));
        return text;
    }
    int64_t blocks0_ = 0;
    int64_t bytes0_ = 0;
};

// Runs fn with stderr captured and QLIX_DEBUG set to value (or unset when null).
template <typename Fn>
std::string StderrOf(const char* value, Fn fn) {
    // The old value is copied into saved before setenv or unsetenv run, since those calls may
    // invalidate the pointer getenv returned.
    const char* old = std::getenv("QLIX_DEBUG");
    std::string saved = old != nullptr ? old : "";
    if (value != nullptr) {
        setenv("QLIX_DEBUG", value, 1);
    } else {
        unsetenv("QLIX_DEBUG");
    }
    // DebugOutput calls getenv on every call, so the variable set above takes effect without
    // restarting anything.
    testing::internal::CaptureStderr();
    fn();
    std::string text = testing::internal::GetCapturedStderr();
    if (old != nullptr) {
        setenv("QLIX_DEBUG", saved.c_str(), 1);
    } else {
        unsetenv("QLIX_DEBUG");
    }
    return text;
}

TEST_F(BlockPoolTest, AccountsBlocksByOrigin) {
    void* a1 = BKP_CreateMem(100, "acct\\FileA", "CA::Grow", 10, 0);
    void* a2 = BKP_CreateMem(50, "acct\\FileA", "CA::Grow", 11, 0);
    void* b1 = BKP_CreateMem(7, "acct\\FileB", "CB::Make", 20, 0);
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(a2, nullptr);
    ASSERT_NE(b1, nullptr);
    std::memset(a1, 0xAB, 100);  // the whole size is usable
    std::memset(a2, 0xCD, 50);
    std::memset(b1, 0xEF, 7);

    EXPECT_EQ(BKP_OutstandingBlocks(), blocks0_ + 3);
    // 100 + 50 + 7 = 157 bytes.
    EXPECT_EQ(BKP_OutstandingBytes(), bytes0_ + 157);
    // File and function match by content; lines of one function add up.
    EXPECT_EQ(BKP_OutstandingBlocksOf("acct\\FileA", "CA::Grow"), 2);
    // A temporary string gives a different pointer with the same text; OriginMatches compares with
    // strcmp, so it still matches.
    EXPECT_EQ(BKP_OutstandingBlocksOf(std::string("acct\\FileA").c_str(), nullptr), 2);
    EXPECT_EQ(BKP_OutstandingBlocksOf(nullptr, "CB::Make"), 1);
    EXPECT_EQ(BKP_OutstandingBlocksOf("acct\\FileA", "CB::Make"), 0);
    EXPECT_EQ(BKP_OutstandingBlocksOf("acct\\Nothing", nullptr), 0);

    // The freeing site does not change whose block it was.
    EXPECT_EQ(BKP_DeleteMem(a1, "acct\\FileB", "CB::Make", 99), 0);
    EXPECT_EQ(BKP_OutstandingBlocksOf("acct\\FileA", nullptr), 1);
    EXPECT_EQ(BKP_OutstandingBlocksOf("acct\\FileB", nullptr), 1);
    EXPECT_EQ(BKP_DeleteMem(a2, "x", "y", 1), 0);
    EXPECT_EQ(BKP_DeleteMem(b1, "x", "y", 2), 0);
    EXPECT_EQ(BKP_OutstandingBlocksOf("acct\\FileA", nullptr), 0);
    EXPECT_EQ(BKP_OutstandingBlocksOf("acct\\FileB", nullptr), 0);
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, OriginIsTheTextNotThePointer) {
    // One buffer reused for two call-site names must not merge their accounts.
    char file[32];
    std::strcpy(file, "reuse\\One");
    // Same pointer as the call above but different text: the per-thread cache entry matches on
    // pointers, then SameOrigin compares the text and fails, so FindOrAddOrigin makes a new
    // origin.
    void* p1 = BKP_CreateMem(8, file, "F", 1, 0);
    std::strcpy(file, "reuse\\Two");
    void* p2 = BKP_CreateMem(8, file, "F", 1, 0);
    std::strcpy(file, "garbage");  // the pool kept its own copies
    EXPECT_EQ(BKP_OutstandingBlocksOf("reuse\\One", "F"), 1);
    EXPECT_EQ(BKP_OutstandingBlocksOf("reuse\\Two", "F"), 1);
    EXPECT_EQ(BKP_OutstandingBlocksOf("garbage", nullptr), 0);
    // Distinct pointers with equal text are one origin.
    std::string same = "reuse\\One";
    // New pointers miss the per-thread cache, and FindOrAddOrigin finds the existing origin by
    // hash and text comparison, so no second origin is made.
    void* p3 = BKP_CreateMem(8, same.c_str(), std::string("F").c_str(), 1, 0);
    EXPECT_EQ(BKP_OutstandingBlocksOf("reuse\\One", "F"), 2);
    EXPECT_EQ(BKP_DeleteMem(p1, "", "", 0), 0);
    EXPECT_EQ(BKP_DeleteMem(p2, "", "", 0), 0);
    EXPECT_EQ(BKP_DeleteMem(p3, "", "", 0), 0);
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, SizeEdges) {
    // Negative sizes return before OriginFor or malloc run, so nothing is recorded and the totals
    // stay unchanged.
    EXPECT_EQ(BKP_CreateMem(-1, "edge", "Neg", 1, 0), nullptr);
    EXPECT_EQ(BKP_CreateMem(INT32_MIN, "edge", "Neg", 2, 0), nullptr);
    EXPECT_EQ(BKP_OutstandingBlocks(), blocks0_);

    // A zero size still allocates the 16-byte header, so each call returns its own address and
    // gets its own registry slot.
    void* z1 = BKP_CreateMem(0, "edge", "Zero", 3, 0);
    void* z2 = BKP_CreateMem(0, "edge", "Zero", 3, 0);
    ASSERT_NE(z1, nullptr);
    ASSERT_NE(z2, nullptr);
    EXPECT_NE(z1, z2);
    EXPECT_EQ(BKP_OutstandingBlocksOf("edge", "Zero"), 2);
    EXPECT_EQ(BKP_OutstandingBytes(), bytes0_);

    // Null names are accepted and account under empty names.
    void* n = BKP_CreateMem(5, nullptr, nullptr, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(BKP_OutstandingBlocksOf("", ""), 1);
    // The user pointer follows a 16-byte header in memory from malloc, so it keeps malloc's
    // alignment.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n) % alignof(std::max_align_t), 0u);

    EXPECT_EQ(BKP_DeleteMem(z1, "edge", "Zero", 4), 0);
    EXPECT_EQ(BKP_DeleteMem(z2, "edge", "Zero", 5), 0);
    EXPECT_EQ(BKP_DeleteMem(n, nullptr, nullptr, 0), 0);
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, ForeignAndDoubleDeleteAreRefused) {
    void* p = BKP_CreateMem(32, "bad", "Free", 1, 0);
    ASSERT_NE(p, nullptr);
    int onStack = 0;
    void* fromMalloc = std::malloc(64);
    static char inData[64];

    // Pointers the pool never handed out, including ones with nothing readable in
    // front of them and ones inside a live block.
    std::vector<void*> foreign = {&onStack, fromMalloc, inData, static_cast<char*>(p) + 16,
                                  reinterpret_cast<void*>(uintptr_t{16}), nullptr};
    // Each is refused by the registry lookup alone (null before it), so the header in front is
    // never read; for the address 16 that header would sit at address zero.
    for (void* f : foreign) {
        EXPECT_EQ(BKP_DeleteMem(f, "bad", "Free", 2), -1) << f;
    }
    EXPECT_EQ(BKP_OutstandingBlocksOf("bad", "Free"), 1);
    EXPECT_EQ(BKP_DeleteMem(p, "bad", "Free", 3), 0);
    // The first delete erased the registry entry, so the repeat finds no key and is refused.
    EXPECT_EQ(BKP_DeleteMem(p, "bad", "Free", 4), -1);
    EXPECT_EQ(BKP_OutstandingBlocksOf("bad", "Free"), 0);
    std::free(fromMalloc);
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, BadDeleteIsWrittenOnlyUnderQlixDebug) {
    void* p = BKP_CreateMem(4, "dbg", "Free", 1, 0);
    ASSERT_EQ(BKP_DeleteMem(p, "dbg", "Free", 2), 0);

    std::string quiet = StderrOf(nullptr, [&] { EXPECT_EQ(BKP_DeleteMem(p, "dbg", "Free", 3), -1); });
    EXPECT_EQ(quiet, "");
    // Only the exact text "1" enables output, since DebugOutput compares with strcmp.
    std::string off = StderrOf("0", [&] { EXPECT_EQ(BKP_DeleteMem(p, "dbg", "Free", 4), -1); });
    EXPECT_EQ(off, "");
    std::string loud = StderrOf("1", [&] { EXPECT_EQ(BKP_DeleteMem(p, "dbgsite", "CX::Free", 77), -1); });
    EXPECT_NE(loud.find("BKP_DeleteMem"), std::string::npos) << loud;
    // ReportBadDelete writes one snprintf line as file|function|line, ending in a single newline.
    EXPECT_NE(loud.find("dbgsite|CX::Free|77"), std::string::npos) << loud;
    EXPECT_EQ(std::count(loud.begin(), loud.end(), '\n'), 1) << loud;
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, ReportListsOriginsWithBlocksOut) {
    void* a = BKP_CreateMem(10, "rep\\Alpha", "CAlpha::Run", 42, 0);
    void* b = BKP_CreateMem(20, "rep\\Alpha", "CAlpha::Run", 42, 0);
    void* c = BKP_CreateMem(3, "rep\\Beta", "CBeta::Go", 7, 0);
    void* d = BKP_CreateMem(1, "rep\\Gone", "CGone::X", 1, 0);
    // d's origin is left with zero blocks, and BKP_Report skips origins with zero or fewer blocks.
    BKP_DeleteMem(d, "rep", "t", 0);

    std::string text = Report();
    // Two blocks from one origin: 10 + 20 = 30 bytes.
    EXPECT_NE(text.find("rep\\Alpha|CAlpha::Run|42 2 30\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rep\\Beta|CBeta::Go|7 1 3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("rep\\Gone"), std::string::npos) << text;  // nothing out there
    EXPECT_TRUE(text.empty() || text.back() == '\n');

    BKP_DeleteMem(a, "rep", "t", 0);
    BKP_DeleteMem(b, "rep", "t", 0);
    BKP_DeleteMem(c, "rep", "t", 0);
    text = Report();
    EXPECT_EQ(text.find("rep\\"), std::string::npos) << text;
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, ReportTruncatesWithinTheBuffer) {
    void* a = BKP_CreateMem(10, "trunc\\LongFileName", "CLongName::LongFunction", 1234, 0);
    std::string full = Report();
    ASSERT_GE(full.size(), 20u);
    const int32_t need = static_cast<int32_t>(full.size());

    // Sizes around the edges: nothing, just the NUL, a few bytes, exactly one short, exact.
    for (int32_t size : {0, 1, 2, 5, need - 1, need, need + 1}) {
        SCOPED_TRACE(size);
        std::vector<char> buf(static_cast<size_t>(need) + 64, '#');
        char* start = buf.data() + 16;  // guard bytes both sides
        EXPECT_EQ(BKP_Report(start, size), need);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(buf[static_cast<size_t>(i)], '#');
        }
        for (size_t i = 16 + static_cast<size_t>(size); i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], '#') << "written past the size at " << i - 16;
        }
        if (size > 0) {
            // For example, with size 5 this keeps 4 characters and expects the NUL at start[4];
            // with need + 1 it keeps the whole text.
            size_t kept = std::min<size_t>(static_cast<size_t>(size) - 1, full.size());
            EXPECT_EQ(std::string(start, kept), full.substr(0, kept));
            EXPECT_EQ(start[kept], '\0');
        }
    }
    // A negative size writes nothing and still tells the length.
    char guard = '#';
    // A size of zero or less gives a capacity of 0 and skips the terminating NUL, so the byte
    // stays unchanged.
    EXPECT_EQ(BKP_Report(&guard, -5), need);
    EXPECT_EQ(guard, '#');
    BKP_DeleteMem(a, "trunc", "t", 0);
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, ReportLeaksCountsAndWritesUnderQlixDebug) {
    // BKP_ReportLeaks counts every origin in the process, so exact counts only hold when nothing
    // else is out.
    if (blocks0_ != 0) {
        GTEST_SKIP() << "another origin holds blocks";
    }
    int64_t none = -1;
    // With no blocks out, BKP_ReportLeaks returns before writing its heading.
    std::string silent = StderrOf("1", [&] { none = BKP_ReportLeaks(); });
    EXPECT_EQ(none, 0);
    EXPECT_EQ(silent, "");

    void* a = BKP_CreateMem(16, "leak\\Site", "CLeak::Keep", 5, 0);
    void* b = BKP_CreateMem(16, "leak\\Site", "CLeak::Keep", 5, 0);
    int64_t count = -1;
    std::string text = StderrOf("1", [&] { count = BKP_ReportLeaks(); });
    EXPECT_EQ(count, 2);
    // The heading and then one line per origin are written by separate DebugOutput calls; this
    // finds the origin line in the captured text.
    EXPECT_NE(text.find("leak\\Site|CLeak::Keep|5 2 32\n"), std::string::npos) << text;
    std::string quiet = StderrOf(nullptr, [&] { count = BKP_ReportLeaks(); });
    EXPECT_EQ(count, 2);
    EXPECT_EQ(quiet, "");
    BKP_DeleteMem(a, "leak", "t", 0);
    BKP_DeleteMem(b, "leak", "t", 0);
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, ManyOriginsGrowTheTables) {
    // Enough distinct origins and live blocks to force several rounds of growth.
    constexpr int kOrigins = 3000;
    constexpr int kPerOrigin = 4;
    std::vector<void*> blocks;
    blocks.reserve(kOrigins * kPerOrigin);
    // 3000 new origins push the origin content index from 256 slots up to 8192 (it doubles once
    // more than half would be used) and fill about a dozen 256-entry chunks; 12000 blocks over 64
    // shards make most shards grow past 256 slots, and origin indices beyond 64 grow each shard's
    // count array.
    for (int i = 0; i < kOrigins; ++i) {
        std::string fn = "CMany::F" + std::to_string(i);
        for (int k = 0; k < kPerOrigin; ++k) {
            // i % 17 gives sizes 0 to 16, so zero-size blocks mix with the rest.
            void* p = BKP_CreateMem(i % 17, "many", fn.c_str(), i, 0);
            ASSERT_NE(p, nullptr);
            blocks.push_back(p);
        }
    }
    EXPECT_EQ(BKP_OutstandingBlocksOf("many", nullptr), kOrigins * kPerOrigin);
    EXPECT_EQ(BKP_OutstandingBlocksOf("many", "CMany::F2999"), kPerOrigin);
    // Free in an interleaved order so deletions land in the middle of probe chains.
    for (size_t start : {size_t{1}, size_t{0}}) {
        for (size_t i = start; i < blocks.size(); i += 2) {
            ASSERT_EQ(BKP_DeleteMem(blocks[i], "many", "t", 0), 0) << i;
        }
    }
    EXPECT_EQ(BKP_OutstandingBlocksOf("many", nullptr), 0);
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, ConcurrentThreadsEndAtZero) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Each thread keeps a window of live blocks, and blocks cross threads through
    // a shared hand-off slot so frees happen on threads other than the creator.
    std::atomic<void*> handoff{nullptr};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &handoff] {
            std::vector<void*> live;
            const char* fn = (t % 2 == 0) ? "CConc::Even" : "CConc::Odd";
            for (int i = 0; i < kRounds; ++i) {
                // Sizes range from 0 to 2999 and change from round to round.
                int size = (i * 37 + t * 11) % 3000;
                void* p = BKP_CreateMem(size, "conc", fn, t, 0);
                if (p == nullptr) {
                    failures++;
                    continue;
                }
                std::memset(p, t, static_cast<size_t>(size));
                if (i % 5 == 0) {
                    // Every fifth block is swapped into the shared slot; the block taken out may
                    // come from another thread, and on a null result this thread keeps nothing
                    // that round.
                    p = handoff.exchange(p);
                    if (p == nullptr) {
                        continue;
                    }
                }
                live.push_back(p);
                // Keeps at most 16 live blocks, freeing the oldest first.
                if (live.size() > 16) {
                    if (BKP_DeleteMem(live.front(), "conc", "free", t) != 0) {
                        failures++;
                    }
                    live.erase(live.begin());
                }
            }
            for (void* p : live) {
                if (BKP_DeleteMem(p, "conc", "free", t) != 0) {
                    failures++;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // The last block left in the hand-off slot belongs to no thread, so it is freed here.
    void* last = handoff.exchange(nullptr);
    if (last != nullptr) {
        EXPECT_EQ(BKP_DeleteMem(last, "conc", "free", 0), 0);
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(BKP_OutstandingBlocksOf("conc", nullptr), 0);
    ExpectBackToStart();
}

TEST_F(BlockPoolTest, ConcurrentDoubleDeleteSucceedsOnce) {
    constexpr int kRounds = 2000;
    int doubles = 0;
    for (int i = 0; i < kRounds; ++i) {
        void* p = BKP_CreateMem(24, "race", "Free", 1, 0);
        ASSERT_NE(p, nullptr);
        std::atomic<int> ok{0};
        // RegistryErase finds and clears the key under the shard's spin lock, so exactly one of
        // the two deletes should return 0 and the other -1.
        std::thread other([&] { ok += BKP_DeleteMem(p, "race", "a", 1) == 0; });
        ok += BKP_DeleteMem(p, "race", "b", 2) == 0;
        other.join();
        doubles += ok.load() != 1;
    }
    EXPECT_EQ(doubles, 0);
    ExpectBackToStart();
}

// fetch_add hands out a different value to each call; 20000 calls stay far below the point where
// the 32-bit counter wraps.
TEST(BlockPoolNumber, DistinctAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPer = 5000;
    std::vector<std::vector<int32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&got, t] {
            got[static_cast<size_t>(t)].reserve(kPer);
            for (int i = 0; i < kPer; ++i) {
                got[static_cast<size_t>(t)].push_back(BKP_GetANumber());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<int32_t> all;
    for (auto& v : got) {
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPer));
}

}  // namespace
