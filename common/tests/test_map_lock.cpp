// Id map use counts and the scoped lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/AutoCri.h"
#include "common/MapRoot.h"
#include "platform/DebugSink.h"

namespace {

// Result that GetItem, ReleaseItem and RemoveItem give for an id that has no entry.
constexpr uint32_t kNoSuchItem = 0x80060000u;
// Result that RemoveItem gives while GetItem calls on the entry outnumber its ReleaseItem calls.
constexpr uint32_t kInUse = 0x80F00016u;

// The addresses of these ints are the objects stored in the maps; only their identity is compared.
int objects[8];

// The first automatic id is std::time(nullptr) % 100 plus 3, so it lies in 3..102. before and
// after bracket construction in case the second changes in between; for example, a time ending in
// 57 gives 60.
TEST(MapRoot, IdsStartFromTheClockAndGrowByOne) {
    const int before = static_cast<int>(std::time(nullptr) % 100) + 3;
    CMapRoot map;
    const int after = static_cast<int>(std::time(nullptr) % 100) + 3;
    const int32_t first = map.AddItem(&objects[0]);
    EXPECT_GE(first, 3);
    EXPECT_LE(first, 102);
    EXPECT_TRUE(first == before || first == after) << first;
    EXPECT_EQ(map.AddItem(&objects[1]), first + 1);
    EXPECT_EQ(map.AddItem(&objects[2]), first + 2);
    EXPECT_EQ(map.GetCount(), 3);
}

// An id passed to AddItem stores the object under that id, replacing any entry there, and leaves
// the automatic counter alone. After a and an explicit 5000, the next automatic ids are still a+1
// and a+2.
TEST(MapRoot, ExplicitIdReplacesEntryAndKeepsNextId) {
    CMapRoot map;
    const int32_t a = map.AddItem(&objects[0]);
    void* found = nullptr;
    // Raises the first entry's use count to one.
    ASSERT_EQ(map.GetItem(a, &found), 0u);  // one use counted on the old entry
    EXPECT_EQ(map.AddItem(&objects[1], &a), a);
    ASSERT_EQ(map.GetItem(a, &found), 0u);
    EXPECT_EQ(found, &objects[1]);
    // Pairs with the GetItem just above, bringing the replacement's count back to zero.
    ASSERT_EQ(map.ReleaseItem(a), 0u);
    // The replacement started with no uses, so the old GetItem no longer holds it.
    EXPECT_EQ(map.RemoveItem(a), 0u);
    EXPECT_EQ(map.AddItem(&objects[2]), a + 1);

    const int32_t explicitId = 5000;
    EXPECT_EQ(map.AddItem(&objects[3], &explicitId), 5000);
    EXPECT_EQ(map.AddItem(&objects[4]), a + 2);
}

// A null object gives -1 from both forms of AddItem, adds no entry and uses up no automatic id.
TEST(MapRoot, NullObjectIsRefusedAndChangesNothing) {
    CMapRoot map;
    const int32_t a = map.AddItem(&objects[0]);
    const int32_t id = 7000;  // beyond any id the clock can start from
    EXPECT_EQ(map.AddItem(nullptr), -1);
    EXPECT_EQ(map.AddItem(nullptr, &id), -1);
    EXPECT_EQ(map.GetCount(), 1);
    // GetItem on a missing id gives kNoSuchItem even with a null out pointer.
    EXPECT_EQ(map.GetItem(7000, nullptr), kNoSuchItem);
    EXPECT_EQ(map.AddItem(&objects[1]), a + 1);
}

// For each id with no entry, all three calls give kNoSuchItem and GetItem leaves *out unchanged.
// -1 fails even though an entry was stored under it, and a+1 fails because it has not been handed
// out yet.
TEST(MapRoot, UnknownIdsGiveNoSuchItem) {
    CMapRoot map;
    const int32_t minusOne = -1;
    map.AddItem(&objects[0], &minusOne);  // even a stored -1 is never found
    const int32_t a = map.AddItem(&objects[1]);
    for (int32_t id : {-1, a + 1, 0, 100000}) {
        void* out = &objects[7];
        EXPECT_EQ(map.GetItem(id, &out), kNoSuchItem) << id;
        EXPECT_EQ(out, &objects[7]) << id;
        EXPECT_EQ(map.ReleaseItem(id), kNoSuchItem) << id;
        EXPECT_EQ(map.RemoveItem(id), kNoSuchItem) << id;
    }
    void* out = nullptr;
    EXPECT_EQ(map.GetItem(a, &out), 0u);
    EXPECT_EQ(out, &objects[1]);
}

// Two GetItem calls and one ReleaseItem leave the count at one, so RemoveItem gives kInUse and
// keeps the entry. One more GetItem raises the count to two, which takes two releases to bring
// back to zero before removal succeeds.
TEST(MapRoot, EntryInUseCannotBeRemoved) {
    CMapRoot map;
    const int32_t a = map.AddItem(&objects[0]);
    void* out = nullptr;
    ASSERT_EQ(map.GetItem(a, &out), 0u);
    ASSERT_EQ(map.GetItem(a, &out), 0u);
    ASSERT_EQ(map.ReleaseItem(a), 0u);
    EXPECT_EQ(map.RemoveItem(a), kInUse);
    EXPECT_EQ(map.GetItem(a, &out), 0u);  // still there
    ASSERT_EQ(map.ReleaseItem(a), 0u);
    ASSERT_EQ(map.ReleaseItem(a), 0u);
    EXPECT_EQ(map.RemoveItem(a), 0u);
    EXPECT_EQ(map.GetItem(a, &out), kNoSuchItem);
    EXPECT_EQ(map.RemoveItem(a), kNoSuchItem);
}

// ReleaseItem without a matching GetItem still succeeds and lets the count go negative. Each such
// call writes one debug line naming the id, the object pointer and the new count.
TEST(MapRoot, UnpairedReleaseIsReportedAndKept) {
    CMapRoot map;
    const int32_t a = map.AddItem(&objects[2]);
    platform::DebugCapture capture;
    EXPECT_EQ(map.ReleaseItem(a), 0u);
    EXPECT_EQ(map.ReleaseItem(a), 0u);

    char first[160];
    char second[160];
    // The expected lines use the same %p formatting, so the pointer text matches however the
    // platform prints pointers.
    std::snprintf(first, sizeof first, "map list id=%d, voidPtr=%p, the counter incorrect is -1.\n",
                  a, static_cast<void*>(&objects[2]));
    std::snprintf(second, sizeof second,
                  "map list id=%d, voidPtr=%p, the counter incorrect is -2.\n", a,
                  static_cast<void*>(&objects[2]));
    EXPECT_EQ(capture.text(), std::string(first) + second);

    // A negative count does not block removal; one GetItem brings it to -1 only.
    void* out = nullptr;
    ASSERT_EQ(map.GetItem(a, &out), 0u);
    EXPECT_EQ(map.RemoveItem(a), 0u);
}

// Four threads add 250 entries each. The ids must all differ and form one unbroken run of 1000, so
// AddItem hands out each id exactly once under contention.
TEST(MapRoot, ConcurrentAddsGetDistinctIds) {
    CMapRoot map;
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::vector<int32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ids[t].push_back(map.AddItem(&objects[t]));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<int32_t> all;
    for (auto& v : ids) {
        all.insert(v.begin(), v.end());
    }
    ASSERT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(*all.rbegin() - *all.begin(), kThreads * kEach - 1);
    EXPECT_EQ(map.GetCount(), kThreads * kEach);
}

// Tries the lock from a separate thread, so a hold by the caller's thread counts as held. If that
// thread does get the lock, it releases it at once.
bool LockedElsewhere(CCriticalSect& cri) {
    bool locked = true;
    std::thread([&] {
        if (cri.TryLock()) {
            locked = false;
            cri.Unlock();
        }
    }).join();
    return locked;
}

// A nested guard on the same thread must not block. Release gives the lock up before the scope
// ends, and the lock stays free after the guard's destructor runs.
TEST(AutoCri, HoldsTheLockForItsScopeOrUntilReleased) {
    CCriticalSect cri;
    {
        CAutoCri lock(&cri);
        EXPECT_TRUE(LockedElsewhere(cri));
        {
            CAutoCri again(&cri);  // re-entrant on the same thread
            EXPECT_TRUE(LockedElsewhere(cri));
        }
        EXPECT_TRUE(LockedElsewhere(cri));
        lock.Release();
        EXPECT_FALSE(LockedElsewhere(cri));
    }
    EXPECT_FALSE(LockedElsewhere(cri));
}

// A guard reports only after SetReport(true, n), and only when held long enough. A 30 ms hold
// without SetReport and a brief hold with it write nothing. A 30 ms hold with it writes one line
// naming lock 7 and the milliseconds held.
TEST(AutoCri, LongHoldIsReportedOnlyWhenAsked) {
    CCriticalSect cri;
    platform::DebugCapture capture;
    {
        CAutoCri lock(&cri);  // report off by default
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    {
        CAutoCri lock(&cri);
        lock.SetReport(true, 7);  // short hold: nothing to say
    }
    EXPECT_EQ(capture.text(), "");
    {
        CAutoCri lock(&cri);
        lock.SetReport(true, 7);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const std::string text = capture.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\*{11} lock 7 take (\d+) ms\.\n)")))
        << text;
    const int held = std::stoi(m[1]);
    // The lower bound allows 1 ms for timer rounding; the upper bound only catches absurd values.
    EXPECT_GE(held, 29);
    EXPECT_LT(held, 10000);
}

}  // namespace
