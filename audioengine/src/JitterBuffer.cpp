/*
 * Buffers decoded 8 kHz 16-bit PCM frames in a 1 MiB byte ring paired with a ring of up to 499
 * length and timestamp records, all guarded by one critical section. InputFrame converts and
 * amplifies a frame, StorePcm takes PCM as given, and both append through StoreLocked. ReadFrame
 * hands out one frame per call. Live buffers wait for their depth to fill and trim any backlog.
 * File buffers first pass through SynchroniseLocked, which lines frames up with the times set by
 * SetPts. TakeOldestLocked and DropOldestLocked advance the read side, and ClearLocked resets both
 * rings along with the reference state.
 */
#include "JitterBuffer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "Systems.h"
#include "common/AutoCri.h"
#include "pcmconvert.h"
#include "platform/DebugSink.h"

namespace {

constexpr uint32_t kNotConvertible = 0x80FF0000u;
constexpr uint32_t kFull = 0x80050001u;
constexpr uint32_t kTooLong = 0x80040001u;
constexpr uint32_t kBadSubMode = 0x80F0000Eu;
constexpr uint32_t kBadMode = 0x80F00002u;
constexpr int kBytesPerMs = 16;  // 8000 samples of 2 bytes per second

// A stream of oversized frames would flood the output: at most one line per
// calendar second, and none in the second of the first refusal.
void ReportTooLong(int bytes) {
    // Allocated and never deleted, so a refusal reported during process exit still finds a live
    // mutex.
    static std::mutex* mutex = new std::mutex;
    static time_t lastSecond = 0;
    const time_t now = time(nullptr);
    std::lock_guard<std::mutex> lock(*mutex);
    if (lastSecond == 0) {
        lastSecond = now;
        return;
    }
    if (now != lastSecond) {
        lastSecond = now;
        platform::DebugPrintfA("The audio is incorrect! the length of decoded is %d.\n", bytes);
    }
}

}  // namespace

// The depth is 20 frames for a deep buffer and 8 otherwise; live chooses which branch of ReadFrame
// runs.
CJitterBuffer::CJitterBuffer(bool deep, bool live)
    : m_nDepth(deep ? kDeepDepth : kDepth), m_bDeep(deep), m_bLive(live) {}

CJitterBuffer::~CJitterBuffer() {
    if (m_pConverter != nullptr) {
        au2p_End(m_pConverter);
    }
    delete[] m_pRing;
}

bool CJitterBuffer::Init() {
    m_pConverter = au2p_Create();
    // With nothrow a failed allocation yields null, so Init reports false instead of throwing.
    m_pRing = new (std::nothrow) uint8_t[kRingBytes];
    return m_pConverter != nullptr && m_pRing != nullptr;
}

uint32_t CJitterBuffer::InputFrame(const uint8_t* frame, int length, int codecType, uint64_t timestamp, int8_t gain) {
    CAutoCri lock(&m_cri);
    // Recorded even when the frame is refused below; ClearFrames mode 2 measures against this
    // value.
    m_u64LatestInput = timestamp;
    if (m_pConverter == nullptr || frame == nullptr || length <= 0) {
        return kNotConvertible;
    }
    int bytes = length;
    // bytes goes in as the frame length and comes back as the PCM byte count.
    const unsigned char* pcm = au2p_InputStream(m_pConverter, frame, &bytes, codecType);
    if (pcm == nullptr || bytes <= 0) {
        return kNotConvertible;
    }
    if (bytes > kMaxPcmBytes) {
        ReportTooLong(bytes);
        return kTooLong;
    }
    // The gain is applied in place, so the converter's PCM is copied to at most 512 samples on the
    // stack.
    int16_t samples[kMaxPcmBytes / 2];
    std::memcpy(samples, pcm, size_t(bytes));
    ApplyGain(samples, size_t(bytes) / 2, gain);
    // Drops an odd trailing byte so the stored frame holds whole samples: 641 bytes are stored as
    // 640.
    return StoreLocked(reinterpret_cast<const uint8_t*>(samples), bytes & ~1, m_u64LatestInput);
}

uint32_t CJitterBuffer::StorePcm(const uint8_t* pcm, int bytes, uint64_t timestamp) {
    CAutoCri lock(&m_cri);
    if (pcm == nullptr || bytes <= 0) {
        return kNotConvertible;
    }
    if (bytes > kMaxPcmBytes) {
        return kTooLong;
    }
    // Unlike InputFrame, the latest input time only moves once the checks pass.
    m_u64LatestInput = timestamp;
    return StoreLocked(pcm, bytes, timestamp);
}

uint32_t CJitterBuffer::StoreLocked(const uint8_t* pcm, int bytes, uint64_t timestamp) {
    // A frame is stored whole or not at all; it is refused when there is no ring, when all 499
    // records are in use, or when there are fewer free bytes than the frame needs.
    if (m_pRing == nullptr || m_nCount >= kMaxFrames || m_nFree < bytes) {
        return kFull;
    }
    // Splits a copy that crosses the ring's end: with m_nWrite at 1048000 and 640 bytes, 576 go to
    // the end and 64 to the start.
    const int first = std::min(bytes, kRingBytes - m_nWrite);
    std::memcpy(m_pRing + m_nWrite, pcm, size_t(first));
    std::memcpy(m_pRing, pcm + first, size_t(bytes - first));
    m_nWrite = (m_nWrite + bytes) % kRingBytes;
    m_nFree -= bytes;
    // Records stay in order, so m_nOldest plus m_nCount equals m_nNextFree modulo 499.
    m_records[m_nNextFree] = Record{bytes, timestamp};
    m_nNextFree = (m_nNextFree + 1) % kMaxFrames;
    ++m_nCount;
    return 0;
}

int CJitterBuffer::ReadFrame(uint8_t* destination, int size, int* length) {
    *length = 0;
    if (destination == nullptr || size <= 0) {
        return 0;
    }
    // Cleared before the lock is taken, so every early return leaves silence in destination.
    std::memset(destination, 0, size_t(size));
    CAutoCri lock(&m_cri);
    if (m_pRing == nullptr) {
        return 0;
    }
    if (m_bLive) {
        if (m_bPrebuffering) {
            // During prebuffering nothing plays until 8 frames (20 when deep) are held; after that
            // the buffer plays from that point on.
            if (m_nCount < m_nDepth) {
                return 0;
            }
            m_bPrebuffering = false;
        }
        // A backlog of more than depth + 60 loses its 60 oldest frames at once; with depth 8 and
        // 69 frames, 9 are left.
        if (m_nCount > m_nDepth + 60) {
            DropOldestLocked(60);
        }
        if (m_bDeep) {
            // Counts consecutive reads that find 9 or fewer frames; the 501st such read brings
            // prebuffering back, although this read still plays.
            m_nUnderRun = m_nCount > 9 ? 0 : m_nUnderRun + 1;
            if (m_nUnderRun > 500) {
                m_bPrebuffering = true;
                m_nUnderRun = 0;
            }
        }
        // Counts consecutive reads holding more than depth + 20 frames; after 1001 of them the
        // buffer is cut back to exactly depth frames.
        m_nOverRun = m_nCount <= m_nDepth + 20 ? 0 : m_nOverRun + 1;
        if (m_nOverRun > 1000) {
            DropOldestLocked(m_nCount - m_nDepth);
            m_nOverRun = 0;
        }
    } else {
        int result = 0;
        if (SynchroniseLocked(destination, size, length, &result)) {
            return result;
        }
    }
    return TakeOldestLocked(destination, size, length);
}

bool CJitterBuffer::SynchroniseLocked(uint8_t* destination, int size, int* length, int* result) {
    const uint64_t ref = m_u64Reference;
    // Catch up with a reference that has run ahead.
    if (m_nCount > 0 && ref != 0 && Oldest().timestamp != 0 && Oldest().timestamp < ref) {
        // Frames behind the reference make it the last played time. Once they lag by more than
        // 400, old frames are dropped until the lag is under 100, with at least one frame kept.
        // For example, with ref 1000, frames at 900 or earlier go.
        m_u64LastPlayed = ref;
        if (ref - Oldest().timestamp > 400) {
            while (m_nCount > 1 && Oldest().timestamp < ref && ref - Oldest().timestamp >= 100) {
                DropOldestLocked(1);
            }
        }
    }
    // Nothing played yet: start at the reference.
    if (m_nCount > 0 && Oldest().timestamp < ref && !m_bPlayback) {
        // Before the first playback, every frame at or before the reference is dropped, keeping at
        // least one.
        while (m_nCount > 1 && Oldest().timestamp < ref + 1) {
            DropOldestLocked(1);
        }
    }
    // A frame well ahead of both references waits.
    if (m_nCount > 0 && Oldest().timestamp > ref + 80 && Oldest().timestamp > m_u64SecondReference + 40) {
        *result = 1;
        // Result 1 with *length 0 makes the device play the cleared destination as silence, while
        // the frame keeps its place.
        return true;
    }
    // Played only once there was something to play: a device that asks
    // before the first frame came must not skip the start at the reference.
    if (m_nCount > 0) {
        m_bPlayback = true;
    }
    if (m_nStopFileMode != 0) {
        // Drain silently up to the reference.
        const int k = m_nStopFileMode == 2 ? m_nCount : m_nCount - 20;
        if (k <= 0) {
            *result = 0;
            return true;
        }
        for (int i = 0; i <= k; ++i) {
            if (m_nCount == 0) {
                // Emptying here also resets the reference times and the playing state.
                ClearLocked();
                *result = 0;
                return true;
            }
            // Draining stops at the first frame reaching 6 past the reference, which is then left
            // in place for later reads.
            if (Oldest().timestamp >= ref + 6) {
                *result = 1;
                return true;
            }
            TakeOldestLocked(destination, size, length);
        }
        *result = 0;
        return true;
    }
    return false;
}

int CJitterBuffer::TakeOldestLocked(uint8_t* destination, int size, int* length) {
    // An empty buffer still returns 1 with length 0, so the device plays the cleared destination,
    // and the last played time is reset.
    if (m_nCount == 0) {
        m_u64LastPlayed = 0;
        *length = 0;
        return 1;
    }
    Record& r = Oldest();
    const int n = std::min(r.length, size);
    const int first = std::min(n, kRingBytes - m_nRead);
    std::memcpy(destination, m_pRing + m_nRead, size_t(first));
    std::memcpy(destination + first, m_pRing, size_t(n - first));
    m_nRead = (m_nRead + n) % kRingBytes;
    m_nFree += n;
    *length = n;
    m_u64LastPlayed = r.timestamp;
    if (n < r.length) {
        // The device buffer is shorter than the frame: the rest stays first
        // in line, its time moved on by what was played.
        r.length -= n;
        // Timestamps advance at 16 bytes per millisecond: a 640-byte frame read into 320 bytes
        // keeps 320 bytes, now 20 ms later.
        r.timestamp += uint64_t(n / kBytesPerMs);
        m_u64Next = r.timestamp;
    } else {
        m_nOldest = (m_nOldest + 1) % kMaxFrames;
        --m_nCount;
        m_u64Next = m_nCount > 0 ? Oldest().timestamp : 0;
    }
    // Muted output, a non-zero rate or file stop mode still consume the frame, so time moves on
    // while only silence is heard.
    if (m_bMute || m_nRate != 0 || (!m_bLive && m_nStopFileMode != 0)) {
        std::memset(destination, 0, size_t(size));
    }
    return 1;
}

void CJitterBuffer::DropOldestLocked(int frames) {
    for (int i = 0; i < frames && m_nCount > 0; ++i) {
        const int n = Oldest().length;
        // Dropping leaves m_u64LastPlayed and m_u64Next untouched.
        m_nRead = (m_nRead + n) % kRingBytes;
        m_nFree += n;
        m_nOldest = (m_nOldest + 1) % kMaxFrames;
        --m_nCount;
    }
}

void CJitterBuffer::ClearLocked() {
    // Prebuffering, the run counters, mute, rate, stop mode and latest input time survive a clear.
    m_nRead = 0;
    m_nWrite = 0;
    m_nFree = kRingBytes;
    m_nOldest = 0;
    m_nNextFree = 0;
    m_nCount = 0;
    m_u64Reference = 0;
    m_u64SecondReference = 0;
    m_u64LastPlayed = 0;
    m_bPlayback = false;
}

void CJitterBuffer::Clear() {
    CAutoCri lock(&m_cri);
    ClearLocked();
}

uint32_t CJitterBuffer::ClearFrames(int mode, int subMode, uint64_t count, uint64_t* lastPlayed, uint64_t* next) {
    CAutoCri lock(&m_cri);
    // With count 0 and sub-mode 1, every mode but 3 clears everything, even mode 1 and unknown
    // modes, which otherwise fail.
    if (mode != 3 && count == 0 && subMode == 1) {
        ClearLocked();
        if (lastPlayed != nullptr) {
            *lastPlayed = 0;
        }
        if (next != nullptr) {
            *next = 0;
        }
        return 0;
    }
    switch (mode) {
    case 0:
        if (subMode == 0) {
            // Drops up to count oldest frames but always leaves one.
            for (uint64_t i = 0; i < count && m_nCount > 1; ++i) {
                DropOldestLocked(1);
            }
        } else if (subMode == 1) {
            // Keeps only the newest count frames; count 0 was handled by the clear above.
            while (uint64_t(m_nCount) > count) {
                DropOldestLocked(1);
            }
        } else {
            return kBadSubMode;
        }
        break;
    case 2:
        if (subMode == 0) {
            const uint64_t ref = m_u64Reference;
            // The same catch-up as in SynchroniseLocked, but with no 400 threshold before it
            // starts.
            while (m_nCount > 1 && Oldest().timestamp < ref && ref - Oldest().timestamp >= 100) {
                DropOldestLocked(1);
            }
        } else if (subMode == 1) {
            // When the high 32 bits are set, frames are dropped down to one whatever their times.
            // Otherwise the oldest frame goes while its signed offset from the latest input is
            // below count.
            const bool anyTime = (count >> 32) != 0;
            while (m_nCount >= 2 &&
                   (anyTime || int64_t(Oldest().timestamp - m_u64LatestInput) < int64_t(count))) {
                DropOldestLocked(1);
            }
        } else {
            return kBadSubMode;
        }
        break;
    case 3:
        if (m_nCount > 0) {
            // Drops the leading run of non-decreasing timestamps and stops where time goes back:
            // 100, 140, 180, 20, 60 leaves 20, 60.
            uint64_t previous = Oldest().timestamp;
            DropOldestLocked(1);
            while (m_nCount > 0 && Oldest().timestamp >= previous) {
                previous = Oldest().timestamp;
                DropOldestLocked(1);
            }
        }
        break;
    case 1:
        return kBadSubMode;
    default:
        return kBadMode;
    }
    // next is taken from the oldest record as it stands now, not from m_u64Next.
    if (lastPlayed != nullptr) {
        *lastPlayed = m_u64LastPlayed;
    }
    if (next != nullptr) {
        *next = m_nCount > 0 ? Oldest().timestamp : 0;
    }
    return 0;
}

int CJitterBuffer::Count() {
    CAutoCri lock(&m_cri);
    return m_nCount;
}

int CJitterBuffer::BufferedBytes() {
    CAutoCri lock(&m_cri);
    return kRingBytes - m_nFree;
}

CJitterBuffer::Snapshot CJitterBuffer::State() {
    CAutoCri lock(&m_cri);
    Snapshot s;
    s.count = m_nCount;
    s.freeBytes = m_nFree;
    s.prebuffering = m_bPrebuffering;
    s.playback = m_bPlayback;
    s.underRuns = m_nUnderRun;
    s.overRuns = m_nOverRun;
    s.lastPlayed = m_u64LastPlayed;
    s.next = m_u64Next;
    s.latestInput = m_u64LatestInput;
    s.reference = m_u64Reference;
    s.secondReference = m_u64SecondReference;
    return s;
}

void CJitterBuffer::SetMute(bool mute) {
    CAutoCri lock(&m_cri);
    m_bMute = mute;
}

void CJitterBuffer::SetStopFileMode(int mode) {
    CAutoCri lock(&m_cri);
    m_nStopFileMode = mode;
}

void CJitterBuffer::SetRate(int rate) {
    CAutoCri lock(&m_cri);
    m_nRate = rate;
    if (rate != 0) {
        // Ending the playing state means that, back at rate 0, SynchroniseLocked again starts at
        // the reference.
        m_bPlayback = false;
    }
}

void CJitterBuffer::SetPts(uint64_t reference, uint64_t secondReference) {
    CAutoCri lock(&m_cri);
    m_u64Reference = reference;
    m_u64SecondReference = secondReference;
}

void CJitterBuffer::GetPts(uint64_t* lastPlayed, uint64_t* next) {
    CAutoCri lock(&m_cri);
    if (lastPlayed != nullptr) {
        *lastPlayed = m_u64LastPlayed;
    }
    if (next != nullptr) {
        *next = m_u64Next;
    }
}
