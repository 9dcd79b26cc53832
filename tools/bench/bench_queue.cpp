// Message throughput through CMyMessageQueue against a plain std::mutex +
// std::condition_variable + std::deque queue, same blocks, same byte bound, same run.
//
// One iteration moves kItems blocks from P producer threads to C consumer threads
// (threads started inside the iteration, for both queues alike). Producers
// allocate each block and copy a small header into it; consumers read it and
// release the block; a Push or Pop of half a second or more counts as a stall.
// Each consumer stops at an empty end-of-stream block, so no queue has to be
// closed under a waiting thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "networklib/MyMessageBlock.h"
#include "networklib/MyMessageQueue.h"

namespace {

constexpr int kItems = 100000;      // per iteration, split across the producers
constexpr int kQueuedBlocks = 64;   // byte bound = this many blocks of the size under test
// A single Push or Pop that takes this long is a stall (a wake-up that never came),
// not contention: counted apart, since one of them outweighs thousands of items.
constexpr auto kStall = std::chrono::milliseconds(500);

using Clock = std::chrono::steady_clock;

// The reference: the same byte-bounded blocking queue, the textbook way.
class StdQueue {
public:
    explicit StdQueue(int64_t limit) : m_nLimit(limit) {}

    void Push(CMyMessageBlock* block) {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_NotFull.wait(lock, [&] { return m_nBytes + block->Size() <= m_nLimit; });
        m_Items.push_back(block);
        m_nBytes += block->Size();
        lock.unlock();
        m_NotEmpty.notify_one();
    }

    CMyMessageBlock* Pop() {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_NotEmpty.wait(lock, [&] { return !m_Items.empty(); });
        CMyMessageBlock* block = m_Items.front();
        m_Items.pop_front();
        m_nBytes -= block->Size();
        lock.unlock();
        m_NotFull.notify_one();
        return block;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_NotFull;
    std::condition_variable m_NotEmpty;
    std::deque<CMyMessageBlock*> m_Items;
    int64_t m_nBytes = 0;
    int64_t m_nLimit;
};

struct MyQueueAdapter {
    explicit MyQueueAdapter(int64_t limit) { queue.Open(static_cast<int>(limit)); }
    void Push(CMyMessageBlock* block) {
        if (queue.EnqueueTail(block) < 0) {
            block->Release();
        }
    }
    CMyMessageBlock* Pop() {
        CMyMessageBlock* block = nullptr;
        return queue.DequeueHead(block) < 0 ? nullptr : block;
    }
    CMyMessageQueue queue;
};

struct StdQueueAdapter {
    explicit StdQueueAdapter(int64_t limit) : queue(limit) {}
    void Push(CMyMessageBlock* block) { queue.Push(block); }
    CMyMessageBlock* Pop() { return queue.Pop(); }
    StdQueue queue;
};

// Moves kItems blocks of blockSize bytes through one queue; returns the payload
// sum the consumers saw (checked against the expected one).
template <typename Queue>
int64_t RunOnce(int producers, int consumers, int blockSize, std::atomic<int>& stalls) {
    Queue q(int64_t{kQueuedBlocks} * blockSize);
    std::atomic<int64_t> sum{0};
    auto timedPop = [&] {
        const auto start = Clock::now();
        CMyMessageBlock* block = q.Pop();
        if (Clock::now() - start >= kStall) {
            stalls.fetch_add(1);
        }
        return block;
    };
    auto timedPush = [&](CMyMessageBlock* block) {
        const auto start = Clock::now();
        q.Push(block);
        if (Clock::now() - start >= kStall) {
            stalls.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(producers + consumers));
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
            int64_t local = 0;
            for (;;) {
                CMyMessageBlock* block = timedPop();
                if (block == nullptr) {
                    break;
                }
                if (block->Length() == 0) {  // end of stream
                    block->Release();
                    break;
                }
                int32_t value = 0;
                __builtin_memcpy(&value, block->ReadPtr(), sizeof value);
                local += value;
                block->Release();
            }
            sum.fetch_add(local);
        });
    }
    std::vector<std::thread> producerThreads;
    for (int p = 0; p < producers; ++p) {
        const int count = kItems / producers + (p < kItems % producers ? 1 : 0);
        producerThreads.emplace_back([&timedPush, count, blockSize] {
            for (int32_t i = 1; i <= count; ++i) {
                auto* block = new CMyMessageBlock(blockSize);
                block->Copy(&i, sizeof i);
                timedPush(block);
            }
        });
    }
    for (auto& t : producerThreads) {
        t.join();
    }
    for (int c = 0; c < consumers; ++c) {
        q.Push(new CMyMessageBlock(blockSize));  // Length 0: stop
    }
    for (auto& t : threads) {
        t.join();
    }
    return sum.load();
}

int64_t ExpectedSum(int producers) {
    int64_t total = 0;
    for (int p = 0; p < producers; ++p) {
        const int64_t count = kItems / producers + (p < kItems % producers ? 1 : 0);
        total += count * (count + 1) / 2;
    }
    return total;
}

template <typename Queue>
void BM_Queue(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));  // producers = consumers
    const int blockSize = static_cast<int>(state.range(1));
    const int64_t expected = ExpectedSum(threads);
    // CPU of the whole process (all producer and consumer threads), since the
    // CPU column of the report only counts the thread that runs the loop.
    const std::clock_t cpuStart = std::clock();
    std::atomic<int> stalls{0};
    for (auto _ : state) {
        const int64_t got = RunOnce<Queue>(threads, threads, blockSize, stalls);
        if (got != expected) {
            state.SkipWithError("a block was lost or duplicated");
            break;
        }
    }
    const double cpuNs = 1e9 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    state.SetItemsProcessed(state.iterations() * kItems);
    state.counters["proc_cpu_ns_per_item"] =
        cpuNs / static_cast<double>(std::max<int64_t>(1, state.iterations() * kItems));
    state.counters["stalls"] = stalls.load();
}

void Args(benchmark::internal::Benchmark* b) {
    for (int threads : {1, 8}) {
        for (int size : {64, 1500}) {
            b->Args({threads, size});
        }
    }
    b->ArgNames({"threads", "size"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_Queue, StdQueueAdapter)->Apply(Args);
BENCHMARK_TEMPLATE(BM_Queue, MyQueueAdapter)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
