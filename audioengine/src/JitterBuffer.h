// The jitter buffer of a decoder or of the capture object: PCM frames in a
// byte ring with a ring of frame records, read one frame per device buffer,
// by the live rules or, for file playback, in step with reference times.
#pragma once

#include <cstdint>

#include "common/CriticalSect.h"

class CJitterBuffer {
public:
    static constexpr int kRingBytes = 1048576;
    static constexpr int kMaxFrames = 499;
    static constexpr int kMaxPcmBytes = 1024;
    static constexpr int kDepth = 8;
    static constexpr int kDeepDepth = 20;

    // What a test or a caller can see of the state.
    struct Snapshot {
        int count = 0;
        int freeBytes = 0;
        bool prebuffering = false;
        bool playback = false;
        int underRuns = 0;
        int overRuns = 0;
        uint64_t lastPlayed = 0;
        uint64_t next = 0;
        uint64_t latestInput = 0;
        uint64_t reference = 0;
        uint64_t secondReference = 0;
    };

    CJitterBuffer(bool deep, bool live);
    virtual ~CJitterBuffer();
    CJitterBuffer(const CJitterBuffer&) = delete;
    CJitterBuffer& operator=(const CJitterBuffer&) = delete;

    // The converter and the ring; false when either cannot be had.
    bool Init();

    // Converts one device frame, applies the gain and stores the PCM:
    // 0, 0x80FF0000 (not convertible), 0x80040001 (PCM over 1024 bytes),
    // 0x80050001 (full).
    uint32_t InputFrame(const uint8_t* frame, int length, int codecType, uint64_t timestamp, int8_t gain);
    // Stores PCM as it is: 0, 0x80040001, 0x80050001.
    uint32_t StorePcm(const uint8_t* pcm, int bytes, uint64_t timestamp);

    // Reads the next frame into destination (size bytes, cleared first; a
    // longer frame gives size bytes now and the rest at the next read). The
    // frame's byte count goes to *length (0 for silence). Result 1 to play
    // what is in destination, 0 when nothing is to be played.
    int ReadFrame(uint8_t* destination, int size, int* length);

    // Empties everything, reference times and the playing state included.
    void Clear();
    uint32_t ClearFrames(int mode, int subMode, uint64_t count, uint64_t* lastPlayed, uint64_t* next);

    int Count();
    int BufferedBytes();
    Snapshot State();
    bool IsLive() const { return m_bLive; }
    int Depth() const { return m_nDepth; }

    void SetMute(bool mute);
    void SetStopFileMode(int mode);
    void SetRate(int rate);
    void SetPts(uint64_t reference, uint64_t secondReference);
    void GetPts(uint64_t* lastPlayed, uint64_t* next);

private:
    struct Record {
        int32_t length = 0;
        uint64_t timestamp = 0;
    };

    uint32_t StoreLocked(const uint8_t* pcm, int bytes, uint64_t timestamp);
    // File playback: true when the read ends here with *result.
    bool SynchroniseLocked(uint8_t* destination, int size, int* length, int* result);
    int TakeOldestLocked(uint8_t* destination, int size, int* length);
    void DropOldestLocked(int frames);
    void ClearLocked();
    Record& Oldest() { return m_records[m_nOldest]; }

    CCriticalSect m_cri;
    void* m_pConverter = nullptr;
    uint8_t* m_pRing = nullptr;
    int m_nRead = 0;
    int m_nWrite = 0;
    int m_nFree = kRingBytes;
    Record m_records[kMaxFrames];
    int m_nOldest = 0;
    int m_nNextFree = 0;
    int m_nCount = 0;

    const int m_nDepth;
    const bool m_bDeep;
    const bool m_bLive;
    bool m_bPrebuffering = true;
    int32_t m_nUnderRun = 0;
    int32_t m_nOverRun = 0;

    uint64_t m_u64LastPlayed = 0;
    uint64_t m_u64Next = 0;
    uint64_t m_u64LatestInput = 0;
    uint64_t m_u64Reference = 0;
    uint64_t m_u64SecondReference = 0;

    bool m_bMute = false;
    int m_nStopFileMode = 0;
    int m_nRate = 0;
    bool m_bPlayback = false;
};
