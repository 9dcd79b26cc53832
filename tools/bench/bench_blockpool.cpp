// Block pool create+delete against plain malloc+free, same sizes, same run.
#include "blockpool.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Each iteration is one allocate/free pair, and items per second counts those pairs.
void BM_Malloc(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BlockPool(benchmark::State& state) {
    const auto size = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        // The block is released in the same iteration it was created, so at most one block from
        // this loop is live per thread.
        void* p = BKP_CreateMem(size, "bench\\BlockPool", "BM_BlockPool", __LINE__, 0);
        benchmark::DoNotOptimize(p);
        BKP_DeleteMem(p, "bench\\BlockPool", "BM_BlockPool", __LINE__);
    }
    state.SetItemsProcessed(state.iterations());
}

// A window of live blocks, so the registry holds more than one entry and frees
// do not simply undo the last allocation.
constexpr int kWindow = 64;

void BM_MallocWindow(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    // A ring of 64 slots, all null at first. Each iteration frees the block made 64 iterations
    // earlier; iteration 70, for example, frees slot 6, which was filled at iteration 6.
    void* live[kWindow] = {};
    int at = 0;
    for (auto _ : state) {
        // free(nullptr) does nothing, so during the first 64 iterations this loop only allocates.
        std::free(live[at]);
        live[at] = std::malloc(size);
        benchmark::DoNotOptimize(live[at]);
        at = (at + 1) % kWindow;
    }
    for (void* p : live) {
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BlockPoolWindow(benchmark::State& state) {
    const auto size = static_cast<int32_t>(state.range(0));
    void* live[kWindow] = {};
    int at = 0;
    for (auto _ : state) {
        // BKP_DeleteMem is called only on slots already filled, unlike free, which is given null
        // slots as well.
        if (live[at] != nullptr) {
            BKP_DeleteMem(live[at], "bench\\BlockPool", "BM_BlockPoolWindow", __LINE__);
        }
        live[at] = BKP_CreateMem(size, "bench\\BlockPool", "BM_BlockPoolWindow", __LINE__, 0);
        benchmark::DoNotOptimize(live[at]);
        at = (at + 1) % kWindow;
    }
    // Releases whatever the ring still holds, up to 64 blocks.
    for (void* p : live) {
        if (p != nullptr) {
            BKP_DeleteMem(p, "bench\\BlockPool", "BM_BlockPoolWindow", __LINE__);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Sizes of 64, 1500 and 65536 bytes. Together with 1 and 2 threads this gives six runs per
// benchmark; each thread keeps its own local ring.
#define QLIX_SIZES Arg(64)->Arg(1500)->Arg(64 * 1024)

BENCHMARK(BM_Malloc)->QLIX_SIZES->Threads(1)->Threads(2);
BENCHMARK(BM_BlockPool)->QLIX_SIZES->Threads(1)->Threads(2);
BENCHMARK(BM_MallocWindow)->QLIX_SIZES->Threads(1)->Threads(2);
BENCHMARK(BM_BlockPoolWindow)->QLIX_SIZES->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
