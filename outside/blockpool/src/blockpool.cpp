// The memory block pool.
//
// Every block is one malloc'd piece: a 16-byte header (magic, origin index, size)
// followed by the caller's bytes. A sharded hash set of live user pointers is the
// authority on what the pool handed out, so a foreign or twice-freed pointer is
// refused without reading a byte in front of it. Each shard also keeps the counts
// per origin of its blocks. Origins live in a table that only grows; a per-thread
// cache maps a call site's strings to its origin index so the common case takes
// no global lock.
//
// All state is constant-initialised and trivially destructible: the pool works
// before any constructor runs and after every destructor has run, as blocks may
// be returned from other libraries' static destructors.
#include "blockpool.h"

#include <atomic>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#define BKP_EXPORT extern "C" __attribute__((visibility("default")))

// Optional hook into the process-wide debug sink. Weak, so the pool needs no
// library of its own; when nobody provides it, lines go to stderr under QLIX_DEBUG=1.
namespace platform {
void OutputDebugStringA(const char* text) __attribute__((weak, visibility("default")));
}

namespace {

void DebugOutput(const char* text) {
    if (platform::OutputDebugStringA != nullptr) {
        platform::OutputDebugStringA(text);
        return;
    }
    const char* env = std::getenv("QLIX_DEBUG");
    if (env != nullptr && std::strcmp(env, "1") == 0) {
        std::fputs(text, stderr);
    }
}

// ---------------------------------------------------------------------------
// Origins

struct Origin {
    const char* file = nullptr;  // own copies, kept for the life of the process
    const char* function = nullptr;
    int32_t line = 0;
};

constexpr uint32_t kChunkBits = 8;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 4096;  // about a million origins; beyond that, the fallback
constexpr uint32_t kFallbackOrigin = 0;  // used when the origin table cannot grow

constinit Origin g_firstChunk[kChunkSize] = {Origin{"?", "?", 0}};
constinit std::atomic<Origin*> g_chunks[kMaxChunks] = {g_firstChunk};
constinit std::atomic<uint32_t> g_originCount{1};  // published after a record is complete

// Content index of the origins (slot = origin index, 0 = empty), under g_originMutex.
constinit std::mutex g_originMutex;
constinit uint32_t* g_originIndex = nullptr;
constinit uint32_t g_originIndexMask = 0;

Origin& OriginAt(uint32_t index) {
    return g_chunks[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSize - 1)];
}

uint64_t HashText(uint64_t h, const char* s) {
    for (; *s != '\0'; ++s) {
        h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ULL;
    }
    return (h ^ 0xffu) * 0x100000001b3ULL;  // separator, so "ab"+"c" differs from "a"+"bc"
}

uint64_t HashOrigin(const char* file, const char* function, int32_t line) {
    uint64_t h = HashText(HashText(0xcbf29ce484222325ULL, file), function);
    h ^= static_cast<uint32_t>(line);
    h *= 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 32);
}

bool SameOrigin(const Origin& o, const char* file, const char* function, int32_t line) {
    return o.line == line && std::strcmp(o.file, file) == 0 && std::strcmp(o.function, function) == 0;
}

char* CopyText(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) {
        std::memcpy(copy, s, n);
    }
    return copy;
}

// Caller holds g_originMutex. Makes room for one more entry in the content index.
bool ReserveOriginIndex(uint32_t count) {
    uint32_t capacity = g_originIndex == nullptr ? 0 : g_originIndexMask + 1;
    if (static_cast<uint64_t>(count + 1) * 2 <= capacity) {
        return true;
    }
    uint32_t newCapacity = capacity == 0 ? 256 : capacity * 2;
    auto* fresh = static_cast<uint32_t*>(std::calloc(newCapacity, sizeof(uint32_t)));
    if (fresh == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < capacity; ++i) {
        uint32_t index = g_originIndex[i];
        if (index == 0) {
            continue;
        }
        const Origin& o = OriginAt(index);
        uint32_t slot = static_cast<uint32_t>(HashOrigin(o.file, o.function, o.line)) & (newCapacity - 1);
        while (fresh[slot] != 0) {
            slot = (slot + 1) & (newCapacity - 1);
        }
        fresh[slot] = index;
    }
    std::free(g_originIndex);
    g_originIndex = fresh;
    g_originIndexMask = newCapacity - 1;
    return true;
}

uint32_t FindOrAddOrigin(const char* file, const char* function, int32_t line) {
    std::lock_guard<std::mutex> lock(g_originMutex);
    uint32_t count = g_originCount.load(std::memory_order_relaxed);
    if (!ReserveOriginIndex(count)) {
        return kFallbackOrigin;
    }
    uint32_t slot = static_cast<uint32_t>(HashOrigin(file, function, line)) & g_originIndexMask;
    // Load is at most one half, so an empty slot ends the probe.
    while (g_originIndex[slot] != 0) {
        if (SameOrigin(OriginAt(g_originIndex[slot]), file, function, line)) {
            return g_originIndex[slot];
        }
        slot = (slot + 1) & g_originIndexMask;
    }
    if (count >= kChunkSize * kMaxChunks) {
        return kFallbackOrigin;
    }
    uint32_t chunk = count >> kChunkBits;
    if (g_chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
        Origin* fresh = new (std::nothrow) Origin[kChunkSize];
        if (fresh == nullptr) {
            return kFallbackOrigin;
        }
        g_chunks[chunk].store(fresh, std::memory_order_release);
    }
    char* fileCopy = CopyText(file);
    char* functionCopy = CopyText(function);
    if (fileCopy == nullptr || functionCopy == nullptr) {
        std::free(fileCopy);
        std::free(functionCopy);
        return kFallbackOrigin;
    }
    Origin& o = OriginAt(count);
    o.file = fileCopy;
    o.function = functionCopy;
    o.line = line;
    g_originIndex[slot] = count;
    g_originCount.store(count + 1, std::memory_order_release);
    return count;
}

// The same call site passes the same string pointers; the cache keys on them and
// still compares the texts, since a caller may reuse one buffer for several names.
struct CacheEntry {
    const char* file;
    const char* function;
    int32_t line;
    uint32_t index;
};
constexpr uint32_t kCacheBits = 6;
thread_local CacheEntry t_originCache[1u << kCacheBits];

uint32_t OriginFor(const char* file, const char* function, int32_t line) {
    if (file == nullptr) {
        file = "";
    }
    if (function == nullptr) {
        function = "";
    }
    uint64_t key = (reinterpret_cast<uintptr_t>(file) ^ (reinterpret_cast<uintptr_t>(function) << 7) ^
                    static_cast<uint32_t>(line)) * 0x9E3779B97F4A7C15ULL;
    CacheEntry& entry = t_originCache[key >> (64 - kCacheBits)];
    if (entry.file == file && entry.function == function && entry.line == line &&
        SameOrigin(OriginAt(entry.index), file, function, line)) {
        return entry.index;
    }
    uint32_t index = FindOrAddOrigin(file, function, line);
    if (index != kFallbackOrigin) {
        entry = CacheEntry{file, function, line, index};
    }
    return index;
}

// ---------------------------------------------------------------------------
// Registry of live blocks, with the per-origin counts of each shard
//
// A block always lives in the shard of its address, so the counts of a shard are
// kept under the lock the registry takes anyway and never go below zero; the
// totals of an origin are the sums over the shards.

// Critical sections are a few dozen instructions, so a spin lock beats a mutex
// (its release is a plain store). A holder that lost its core is waited for by
// yielding, which matters on machines with few cores.
class SpinLock {
public:
    void lock() {
        int spins = 0;
        while (m_locked.exchange(true, std::memory_order_acquire)) {
            while (m_locked.load(std::memory_order_relaxed)) {
                if (++spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    void unlock() { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked{false};
};

struct Slot {
    uintptr_t key;  // user pointer; 0 = empty
    uint32_t origin;
    uint32_t size;
};

struct Count {
    int64_t blocks;
    int64_t bytes;
};

struct alignas(64) Shard {
    SpinLock lock;
    Slot* slots = nullptr;
    uint32_t mask = 0;
    uint32_t count = 0;
    Count* counts = nullptr;  // by origin index
    uint32_t countCapacity = 0;
};

constexpr uint32_t kShardBits = 6;
constexpr uint32_t kShards = 1u << kShardBits;
constinit Shard g_shards[kShards];

uint64_t Mix(uintptr_t key) {
    uint64_t z = key;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

Shard& ShardOf(uint64_t hash) {
    return g_shards[hash >> (64 - kShardBits)];
}

// Caller holds the shard's lock.
bool GrowSlots(Shard& shard) {
    uint32_t capacity = shard.slots == nullptr ? 0 : shard.mask + 1;
    if (capacity > (1u << 30)) {
        return false;
    }
    uint32_t newCapacity = capacity == 0 ? 256 : capacity * 2;
    auto* fresh = static_cast<Slot*>(std::calloc(newCapacity, sizeof(Slot)));
    if (fresh == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < capacity; ++i) {
        if (shard.slots[i].key == 0) {
            continue;
        }
        uint32_t at = static_cast<uint32_t>(Mix(shard.slots[i].key)) & (newCapacity - 1);
        while (fresh[at].key != 0) {
            at = (at + 1) & (newCapacity - 1);
        }
        fresh[at] = shard.slots[i];
    }
    std::free(shard.slots);
    shard.slots = fresh;
    shard.mask = newCapacity - 1;
    return true;
}

// Caller holds the shard's lock.
bool GrowCounts(Shard& shard, uint32_t origin) {
    uint32_t newCapacity = shard.countCapacity == 0 ? 64 : shard.countCapacity * 2;
    if (newCapacity <= origin) {
        newCapacity = origin + 64;
    }
    auto* fresh = static_cast<Count*>(std::calloc(newCapacity, sizeof(Count)));
    if (fresh == nullptr) {
        return false;
    }
    if (shard.counts != nullptr) {
        std::memcpy(fresh, shard.counts, shard.countCapacity * sizeof(Count));
    }
    std::free(shard.counts);
    shard.counts = fresh;
    shard.countCapacity = newCapacity;
    return true;
}

bool RegistryInsert(void* block, uint32_t origin, uint32_t size) {
    auto key = reinterpret_cast<uintptr_t>(block);
    uint64_t hash = Mix(key);
    Shard& shard = ShardOf(hash);
    std::lock_guard<SpinLock> lock(shard.lock);
    if (shard.slots == nullptr || static_cast<uint64_t>(shard.count + 1) * 2 > shard.mask + 1ULL) {
        if (!GrowSlots(shard)) {
            return false;
        }
    }
    if (origin >= shard.countCapacity && !GrowCounts(shard, origin)) {
        return false;
    }
    uint32_t at = static_cast<uint32_t>(hash) & shard.mask;
    while (shard.slots[at].key != 0) {
        at = (at + 1) & shard.mask;
    }
    shard.slots[at] = Slot{key, origin, size};
    ++shard.count;
    shard.counts[origin].blocks += 1;
    shard.counts[origin].bytes += size;
    return true;
}

// Removes the block; false when it is not a live block of the pool.
bool RegistryErase(void* block, uint32_t* origin, uint32_t* size) {
    auto key = reinterpret_cast<uintptr_t>(block);
    uint64_t hash = Mix(key);
    Shard& shard = ShardOf(hash);
    std::lock_guard<SpinLock> lock(shard.lock);
    if (shard.slots == nullptr) {
        return false;
    }
    uint32_t at = static_cast<uint32_t>(hash) & shard.mask;
    while (shard.slots[at].key != key) {
        if (shard.slots[at].key == 0) {
            return false;
        }
        at = (at + 1) & shard.mask;
    }
    *origin = shard.slots[at].origin;
    *size = shard.slots[at].size;
    shard.counts[*origin].blocks -= 1;
    shard.counts[*origin].bytes -= *size;
    // Backward-shift deletion keeps every probe chain unbroken without tombstones.
    uint32_t hole = at;
    uint32_t next = at;
    for (;;) {
        next = (next + 1) & shard.mask;
        uintptr_t k = shard.slots[next].key;
        if (k == 0) {
            break;
        }
        uint32_t home = static_cast<uint32_t>(Mix(k)) & shard.mask;
        bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (stays) {
            continue;
        }
        shard.slots[hole] = shard.slots[next];
        hole = next;
    }
    shard.slots[hole].key = 0;
    --shard.count;
    return true;
}

// Calls fn(index, origin, blocks, bytes) for every origin in index order, with the
// counts summed over the shards. Works in batches on the stack: no allocation.
template <typename Fn>
void ForEachOriginTotal(Fn fn) {
    constexpr uint32_t kBatch = 256;
    uint32_t count = g_originCount.load(std::memory_order_acquire);
    for (uint32_t first = 0; first < count; first += kBatch) {
        uint32_t n = count - first < kBatch ? count - first : kBatch;
        Count totals[kBatch] = {};
        for (Shard& shard : g_shards) {
            std::lock_guard<SpinLock> lock(shard.lock);
            uint32_t have = shard.countCapacity > first ? shard.countCapacity - first : 0;
            uint32_t m = have < n ? have : n;
            for (uint32_t i = 0; i < m; ++i) {
                totals[i].blocks += shard.counts[first + i].blocks;
                totals[i].bytes += shard.counts[first + i].bytes;
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            fn(first + i, OriginAt(first + i), totals[i].blocks, totals[i].bytes);
        }
    }
}

// ---------------------------------------------------------------------------
// Blocks

constexpr uint32_t kLiveMagic = 0x424B5031;  // "BKP1"
constexpr uint32_t kDeadMagic = 0x424B5044;  // "BKPD"

struct alignas(16) BlockHeader {
    uint32_t magic;
    uint32_t origin;
    uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16, "blocks keep malloc's 16-byte alignment");

constinit std::atomic<uint32_t> g_number{0};

void ReportBadDelete(const char* what, void* block, const char* file, const char* function, int32_t line) {
    char text[512];
    std::snprintf(text, sizeof text, "BKP_DeleteMem: %s %p (%s|%s|%d)\n", what, block,
                  file != nullptr ? file : "", function != nullptr ? function : "", static_cast<int>(line));
    DebugOutput(text);
}

bool OriginMatches(const Origin& o, const char* file, const char* function) {
    return (file == nullptr || std::strcmp(o.file, file) == 0) &&
           (function == nullptr || std::strcmp(o.function, function) == 0);
}

// Appends text to a bounded buffer, counting what the whole text needs.
struct ReportWriter {
    char* buffer;
    size_t capacity;  // bytes available for text, the NUL excluded
    size_t length = 0;

    void Append(const char* text, size_t n) {
        if (length < capacity) {
            size_t fit = capacity - length < n ? capacity - length : n;
            std::memcpy(buffer + length, text, fit);
        }
        length += n;
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
};

}  // namespace

BKP_EXPORT void* BKP_CreateMem(int32_t size, const char* file, const char* function, int32_t line,
                               uint32_t /*flags*/) {
    if (size < 0) {
        return nullptr;
    }
    uint32_t origin = OriginFor(file, function, line);
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + static_cast<size_t>(size)));
    if (header == nullptr) {
        return nullptr;
    }
    header->magic = kLiveMagic;
    header->origin = origin;
    header->size = static_cast<uint64_t>(size);
    void* block = header + 1;
    if (!RegistryInsert(block, origin, static_cast<uint32_t>(size))) {
        std::free(header);
        return nullptr;
    }
    return block;
}

BKP_EXPORT int32_t BKP_DeleteMem(void* block, const char* file, const char* function, int32_t line) {
    uint32_t origin = 0;
    uint32_t size = 0;
    if (block == nullptr || !RegistryErase(block, &origin, &size)) {
        ReportBadDelete("not a block of the pool, or returned twice:", block, file, function, line);
        return -1;
    }
    // The registry vouches for the block, so its header may be read now.
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (header->magic != kLiveMagic || header->origin != origin || header->size != size) {
        ReportBadDelete("header overwritten in front of block", block, file, function, line);
    }
    header->magic = kDeadMagic;
    std::free(header);
    return 0;
}

BKP_EXPORT int32_t BKP_GetANumber(void) {
    return static_cast<int32_t>(g_number.fetch_add(1, std::memory_order_relaxed) + 1);
}

BKP_EXPORT int64_t BKP_OutstandingBlocks(void) {
    return BKP_OutstandingBlocksOf(nullptr, nullptr);
}

BKP_EXPORT int64_t BKP_OutstandingBytes(void) {
    int64_t total = 0;
    ForEachOriginTotal([&](uint32_t, const Origin&, int64_t, int64_t bytes) { total += bytes; });
    return total;
}

BKP_EXPORT int64_t BKP_OutstandingBlocksOf(const char* file, const char* function) {
    int64_t total = 0;
    ForEachOriginTotal([&](uint32_t, const Origin& o, int64_t blocks, int64_t) {
        if (blocks != 0 && OriginMatches(o, file, function)) {
            total += blocks;
        }
    });
    return total;
}

BKP_EXPORT int32_t BKP_Report(char* buffer, int32_t size) {
    size_t capacity = buffer != nullptr && size > 0 ? static_cast<size_t>(size) - 1 : 0;
    ReportWriter out{buffer, capacity};
    ForEachOriginTotal([&](uint32_t, const Origin& o, int64_t blocks, int64_t bytes) {
        if (blocks <= 0) {
            return;
        }
        char numbers[80];
        int n = std::snprintf(numbers, sizeof numbers, "|%d %" PRId64 " %" PRId64 "\n", static_cast<int>(o.line),
                              blocks, bytes);
        out.Append(o.file);
        out.Append("|", 1);
        out.Append(o.function);
        out.Append(numbers, static_cast<size_t>(n));
    });
    if (buffer != nullptr && size > 0) {
        buffer[out.length < capacity ? out.length : capacity] = '\0';
    }
    return out.length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(out.length);
}

BKP_EXPORT int64_t BKP_ReportLeaks(void) {
    int64_t blocks = BKP_OutstandingBlocks();
    if (blocks <= 0) {
        return blocks < 0 ? 0 : blocks;
    }
    char heading[128];
    std::snprintf(heading, sizeof heading, "blockpool: %" PRId64 " blocks (%" PRId64 " bytes) still out\n", blocks,
                  BKP_OutstandingBytes());
    DebugOutput(heading);
    int32_t need = BKP_Report(nullptr, 0);
    // A little slack for origins that gain blocks between the two passes.
    size_t capacity = static_cast<size_t>(need) + 1024;
    char* text = static_cast<char*>(std::malloc(capacity));
    if (text == nullptr) {
        return blocks;
    }
    BKP_Report(text, static_cast<int32_t>(capacity > INT32_MAX ? INT32_MAX : capacity));
    // One debug line per origin.
    char* line = text;
    while (*line != '\0') {
        char* end = std::strchr(line, '\n');
        if (end == nullptr) {
            DebugOutput(line);
            break;
        }
        char saved = end[1];
        end[1] = '\0';
        DebugOutput(line);
        end[1] = saved;
        line = end + 1;
    }
    std::free(text);
    return blocks;
}
