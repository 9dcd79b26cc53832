// The frame queue of a single-stream decoder: a memory ring for short
// backlogs (a 2 MiB data ring and a ring of 240 frame records) and, once the
// backlog passes 160 frames or 0x155555 bytes, a CBufferFile that takes every
// later frame. Frames already in memory are taken first, then the file's, in
// order.
//
// One producer thread (Put) and one consumer thread (Take, NoteVideoDone).
// The memory rings are lock-free: the producer copies the frame and then
// publishes the write index; the consumer reads up to it and publishes the
// read index and how far the data ring is free. Reset needs both sides quiet
// (the decoder keeps the producer out while the consumer resets).
//
// A frame taken from memory is used in place: its bytes stay reserved until
// the next Take. The producer never overwrites bytes or records the consumer
// has not released: a frame that finds no room is refused, and so are the
// video frames after it up to the next key frame, so that what is queued can
// always be decoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "MediaDataHandler.h"

class CBufferFile;

class CMediaFrameQueue {
public:
    static constexpr int32_t kDataRingBytes = 0x200000;
    static constexpr int32_t kRecordSlots = 240;
    static constexpr int32_t kFileThresholdBytes = 0x155555;
    static constexpr int64_t kFileThresholdFrames = 160;
    // More frames than this queued in memory when one is taken: jump to the newest key frame.
    static constexpr int64_t kCatchUpFrames = 161;

    enum class PutResult {
        kMemory,     // stored in the memory rings
        kFile,       // appended to the buffer file
        kBadFrame,   // no bytes, a negative length or no data
        kTooLarge,   // larger than the data ring
        kFull,       // no room left (records or bytes not yet taken)
        kWaitKey,    // a video frame after a refused one, before the next key frame
        kFileError,  // the buffer file did not take it
    };

    enum class TakeResult {
        kFrame,      // *frame holds the next frame
        kEmpty,      // nothing queued (or the file's bytes are not readable yet)
        kDiscarded,  // more than 161 frames queued and none a key frame: all dropped
    };

    // owner: the address named in the debug lines (the decoder).
    explicit CMediaFrameQueue(const void* owner);
    ~CMediaFrameQueue();
    CMediaFrameQueue(const CMediaFrameQueue&) = delete;
    CMediaFrameQueue& operator=(const CMediaFrameQueue&) = delete;

    // Allocates both rings from the block pool: 0, or 0x80050001 (nothing kept).
    uint32_t Init();
    bool IsReady() const { return m_pData != nullptr; }

    // Empties everything and deletes the buffer file. Neither side may run.
    void Reset();

    // Producer: copies the frame (header and payload) into the queue.
    PutResult Put(const MediaFrameRecord* frame);
    // Consumer: the next frame. A memory frame's pData points into the data
    // ring, a file frame's into the file's read buffer; valid until the next
    // Take or Reset.
    TakeResult Take(MediaFrameRecord* frame);
    // Consumer: a taken video frame has been decoded or dropped.
    void NoteVideoDone() { m_nQueuedVideo.fetch_sub(1, std::memory_order_relaxed); }

    bool UsesFile();
    // Frames in the buffer file not yet taken (0 without a file).
    int32_t FileFrames();

    struct State {
        int32_t nWriteOffset;
        int32_t nReadOffset;
        int64_t nWriteIndex;
        int64_t nReadIndex;
        int32_t nQueuedFrames;
        int32_t nQueuedVideo;
        int32_t nQueuedBytes;
        uint64_t nNewestVideoStamp;    // newest video time stamp received
        uint64_t nLastTakenVideoStamp; // video time stamp last taken
    };
    State GetState() const;
    uint64_t NewestVideoStamp() const { return m_nNewestVideo.load(std::memory_order_acquire); }
    int32_t QueuedVideo() const { return m_nQueuedVideo.load(std::memory_order_relaxed); }

private:
    struct Slot {
        MediaFrameRecord rec;
        uint64_t nStart;  // position in the endless byte stream of the data ring
    };

    std::shared_ptr<CBufferFile> CurrentFile();
    void SwitchToFile(const MediaFrameRecord* frame);
    void TakeSlot(int64_t index, MediaFrameRecord* frame);
    // Drops slots [from, to) from the counts.
    void Forget(int64_t from, int64_t to);

    const void* m_pOwner;
    uint8_t* m_pData = nullptr;
    Slot* m_pSlots = nullptr;

    // Producer side.
    uint64_t m_nWriteTotal = 0;  // bytes of the endless stream used so far
    bool m_bWaitKey = false;
    bool m_bReportRefusal = true;
    std::atomic<int32_t> m_nWriteOffset{0};
    std::atomic<int64_t> m_nWriteIndex{0};

    // Consumer side.
    std::atomic<int64_t> m_nReadIndex{0};
    std::atomic<uint64_t> m_nReleased{0};  // bytes of the stream before this are free
    std::atomic<int32_t> m_nReadOffset{0};

    // Both sides.
    std::atomic<int32_t> m_nQueuedFrames{0};
    std::atomic<int32_t> m_nQueuedVideo{0};
    std::atomic<int32_t> m_nQueuedBytes{0};
    std::atomic<uint64_t> m_nNewestVideo{0};
    std::atomic<uint64_t> m_nLastTakenVideo{0};

    // The buffer file: set by the producer, dropped by Reset. Each side works
    // on its own reference, so the lock is held only to copy the pointer.
    std::mutex m_fileMutex;
    std::shared_ptr<CBufferFile> m_pFile;
};
