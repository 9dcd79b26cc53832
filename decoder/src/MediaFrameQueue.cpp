/*
 * Buffers media frames between a producer calling Put and a consumer calling Take. Put copies each
 * frame's bytes into a fixed byte ring and its record into a matching ring of slots, then
 * publishes it with a release store of the write index, which Take reads with acquire. Once the
 * queued bytes or the slot backlog pass a threshold, a CBufferFile is created and later frames go
 * to it, while Take drains the memory slots before reading the file. Init must succeed before Put
 * or Take accept frames; Reset empties both. The atomic counters feed GetState.
 */
#include "decoder/MediaFrameQueue.h"

#include <cstring>
#include <new>

#include "FrameTypes.h"
#include "blockpool.h"
#include "decoder/BufferFile.h"
#include "platform/DebugSink.h"

namespace {

// Returned by Init when either pool block cannot be allocated.
constexpr uint32_t kNoMemory = 0x80050001u;
constexpr const char* kOrigin = "MediaDecoder";

// Both lengths are widened to int64_t before adding, so the sum itself cannot overflow.
int64_t FrameBytes(const MediaFrameRecord& f) { return int64_t(f.nHeadLen) + int64_t(f.nPayloadLen); }

bool IsVideo(const MediaFrameRecord& f) { return frametypes::IsVideo(f.nFrameType); }

// Frame type 0 counts as a key frame: Put clears the wait for a key on it, and Take's catch-up
// scan looks for it.
bool IsKey(const MediaFrameRecord& f) { return f.nFrameType == 0; }

}  // namespace

// The owner pointer is only printed in debug messages, to tell queues apart.
CMediaFrameQueue::CMediaFrameQueue(const void* owner) : m_pOwner(owner) {}

// The file is dropped under its mutex, so a concurrent CurrentFile gets either the old pointer
// (which keeps the file alive) or null.
CMediaFrameQueue::~CMediaFrameQueue() {
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        m_pFile.reset();
    }
    if (m_pSlots != nullptr) {
        BKP_DeleteMem(m_pSlots, kOrigin, "CMediaDecoder::~CMediaDecoder", __LINE__);
    }
    if (m_pData != nullptr) {
        BKP_DeleteMem(m_pData, kOrigin, "CMediaDecoder::~CMediaDecoder", __LINE__);
    }
}

// Calling Init again is harmless: a non-null data ring means the setup already succeeded. If the
// second block fails, the first is freed, so the queue never holds only one of the two.
uint32_t CMediaFrameQueue::Init() {
    if (m_pData != nullptr) {
        return 0;
    }
    void* slots = BKP_CreateMem(int32_t(sizeof(Slot) * kRecordSlots), kOrigin, "CMediaDecoder::Init", __LINE__, 0);
    if (slots == nullptr) {
        return kNoMemory;
    }
    void* data = BKP_CreateMem(kDataRingBytes, kOrigin, "CMediaDecoder::Init", __LINE__, 0);
    if (data == nullptr) {
        BKP_DeleteMem(slots, kOrigin, "CMediaDecoder::Init", __LINE__);
        return kNoMemory;
    }
    // Placement new value-initializes every slot inside the pool block.
    m_pSlots = new (slots) Slot[kRecordSlots]();
    m_pData = static_cast<uint8_t*>(data);
    return 0;
}

// Re-arms refusal logging, so the first refusal after a reset is printed again.
void CMediaFrameQueue::Reset() {
    {
        std::lock_guard<std::mutex> lock(m_fileMutex);
        m_pFile.reset();
    }
    m_nWriteTotal = 0;
    m_bWaitKey = false;
    m_bReportRefusal = true;
    m_nWriteOffset.store(0);
    m_nWriteIndex.store(0);
    m_nReadIndex.store(0);
    m_nReleased.store(0);
    m_nReadOffset.store(0);
    m_nQueuedFrames.store(0);
    m_nQueuedVideo.store(0);
    m_nQueuedBytes.store(0);
}

// Returns a shared_ptr copy taken under the lock, so the caller keeps the file alive even if Reset
// or the destructor drops it meanwhile.
std::shared_ptr<CBufferFile> CMediaFrameQueue::CurrentFile() {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    return m_pFile;
}

bool CMediaFrameQueue::UsesFile() { return CurrentFile() != nullptr; }

int32_t CMediaFrameQueue::FileFrames() {
    std::shared_ptr<CBufferFile> file = CurrentFile();
    return file ? file->GetFrameCount() : 0;
}

// Returns kBadFrame for a null frame, an uninitialised queue, a negative payload, a total size of
// zero or less, or null data. Once a file exists, every frame goes to it, even when the memory
// ring has room.
CMediaFrameQueue::PutResult CMediaFrameQueue::Put(const MediaFrameRecord* frame) {
    if (frame == nullptr || m_pData == nullptr) {
        return PutResult::kBadFrame;
    }
    const int64_t size = FrameBytes(*frame);
    if (frame->nPayloadLen < 0 || size <= 0 || frame->pData == nullptr) {
        return PutResult::kBadFrame;
    }
    const bool video = IsVideo(*frame);
    const bool key = IsKey(*frame);
    // Only non-key video frames are refused while waiting for a key; other frames still pass. This
    // refusal is not logged.
    if (m_bWaitKey && video && !key) {
        return PutResult::kWaitKey;
    }

    // Refusing a video frame breaks the chain of pictures predicted from it;
    // the frames after it are refused too until a key frame starts a new one.
    auto refuse = [&](PutResult why) {
        if (video) {
            m_bWaitKey = true;
        }
        // Only the first refusal in a run is logged; a successful memory put sets the flag again.
        if (m_bReportRefusal) {
            m_bReportRefusal = false;
            platform::DebugPrintfA(
                "decoder %p drops frames: %s, frameid=%d, len=%lld; video resumes at the next key frame.\n", m_pOwner,
                why == PutResult::kTooLarge ? "a frame larger than the memory queue" : "the memory queue is full",
                frame->nFrameNo, static_cast<long long>(size));
        }
        return why;
    };

    // Frames in the file are not added to m_nQueuedBytes, and Take's file path does not subtract
    // them, so that counter covers only the memory ring.
    if (std::shared_ptr<CBufferFile> file = CurrentFile()) {
        if (!file->PutFrame(frame)) {
            if (video) {
                m_bWaitKey = true;
            }
            return PutResult::kFileError;
        }
        m_nQueuedFrames.fetch_add(1, std::memory_order_relaxed);
        if (video) {
            m_nQueuedVideo.fetch_add(1, std::memory_order_relaxed);
            m_nNewestVideo.store(frame->nTimeStamp, std::memory_order_release);
            if (key) {
                m_bWaitKey = false;
            }
        }
        return PutResult::kFile;
    }

    // A frame larger than the whole ring could never fit, however much is released.
    if (size > kDataRingBytes) {
        return refuse(PutResult::kTooLarge);
    }
    const int64_t writeIndex = m_nWriteIndex.load(std::memory_order_relaxed);
    // The indices only ever grow, so their difference is the number of occupied slots.
    if (writeIndex - m_nReadIndex.load(std::memory_order_acquire) >= kRecordSlots) {
        return refuse(PutResult::kFull);
    }
    // A frame that would pass the end of the ring starts at offset 0.
    const uint64_t ringBytes = uint64_t(kDataRingBytes);
    const uint64_t pos = m_nWriteTotal % ringBytes;
    // Example with a 1000-byte ring: total 2900 and size 150 give pos 900; 900+150 > 1000, so
    // start becomes 3000 (offset 0) and the skipped 100 bytes count as used.
    const uint64_t start = pos + uint64_t(size) > ringBytes ? m_nWriteTotal + (ringBytes - pos) : m_nWriteTotal;
    // Continuing the example: with m_nReleased at 2100, 3150-2100 = 1050 > 1000 and the frame is
    // refused; at 2200 it is 950 and fits.
    if (start + uint64_t(size) - m_nReleased.load(std::memory_order_acquire) > ringBytes) {
        return refuse(PutResult::kFull);
    }

    uint8_t* at = m_pData + start % ringBytes;
    std::memcpy(at, frame->pData, size_t(size));
    Slot& slot = m_pSlots[writeIndex % kRecordSlots];
    slot.rec = *frame;
    // The slot's data pointer is redirected to the ring copy, so the caller's buffer may be reused
    // once Put returns.
    slot.rec.pData = at;
    slot.nStart = start;
    m_nWriteTotal = start + uint64_t(size);
    m_nWriteOffset.store(int32_t(m_nWriteTotal % ringBytes), std::memory_order_relaxed);
    m_nQueuedFrames.fetch_add(1, std::memory_order_relaxed);
    m_nQueuedBytes.fetch_add(int32_t(size), std::memory_order_relaxed);
    if (video) {
        m_nQueuedVideo.fetch_add(1, std::memory_order_relaxed);
        m_nNewestVideo.store(frame->nTimeStamp, std::memory_order_release);
    }
    if (key) {
        m_bWaitKey = false;
    }
    m_bReportRefusal = true;
    // Publishes the record and the bytes to the consumer.
    m_nWriteIndex.store(writeIndex + 1, std::memory_order_release);

    // The switch is checked after publishing, so the frame that crosses a threshold stays in
    // memory; the frames already in memory remain there and are taken before any frame in the
    // file.
    if (m_nQueuedBytes.load(std::memory_order_relaxed) > kFileThresholdBytes ||
        writeIndex + 1 >= m_nReadIndex.load(std::memory_order_acquire) + kFileThresholdFrames) {
        SwitchToFile(frame);
    }
    return PutResult::kMemory;
}

// On allocation or Init failure the queue stays on memory. The frame is used only for the log
// line.
void CMediaFrameQueue::SwitchToFile(const MediaFrameRecord* frame) {
    std::shared_ptr<CBufferFile> file;
    try {
        file = std::make_shared<CBufferFile>();
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!file->Init()) {
        return;  // stay on the memory queue; the next frame over the threshold tries again
    }
    {
        // Every memory frame was published before this: a consumer that sees
        // the file also sees all of them (Take reads the file pointer first).
        std::lock_guard<std::mutex> lock(m_fileMutex);
        m_pFile = file;
    }
    platform::DebugPrintfA("decoder %08llX start use the file buffer, filename=%s, current frameid=%d, start frameindex=%d.\n",
                           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m_pOwner)),
                           file->GetCurFileName().c_str(), frame->nFrameNo,
                           int32_t(m_nWriteIndex.load(std::memory_order_relaxed)));
}

// Only the counters for slots in [from, to) are lowered; the indices and m_nReleased are moved by
// the caller.
void CMediaFrameQueue::Forget(int64_t from, int64_t to) {
    int32_t frames = 0, video = 0;
    int64_t bytes = 0;
    for (int64_t i = from; i < to; ++i) {
        const Slot& s = m_pSlots[i % kRecordSlots];
        ++frames;
        bytes += FrameBytes(s.rec);
        if (IsVideo(s.rec)) {
            ++video;
        }
    }
    m_nQueuedFrames.fetch_sub(frames, std::memory_order_relaxed);
    m_nQueuedVideo.fetch_sub(video, std::memory_order_relaxed);
    m_nQueuedBytes.fetch_sub(int32_t(bytes), std::memory_order_relaxed);
}

// m_nReadIndex is stored after the record is copied out, because once it moves Put may overwrite
// that slot.
void CMediaFrameQueue::TakeSlot(int64_t index, MediaFrameRecord* frame) {
    const Slot& s = m_pSlots[index % kRecordSlots];
    *frame = s.rec;
    const uint64_t start = s.nStart;
    // The record is copied out, so its slot may be reused; the frame's bytes
    // stay reserved (everything from its start on) until the next take.
    m_nReleased.store(start, std::memory_order_release);
    m_nReadIndex.store(index + 1, std::memory_order_release);
    m_nReadOffset.store(int32_t(start % uint64_t(kDataRingBytes)), std::memory_order_relaxed);
    m_nQueuedFrames.fetch_sub(1, std::memory_order_relaxed);
    m_nQueuedBytes.fetch_sub(int32_t(FrameBytes(*frame)), std::memory_order_relaxed);
    if (IsVideo(*frame)) {
        m_nLastTakenVideo.store(frame->nTimeStamp, std::memory_order_relaxed);
    }
}

// Returns kEmpty when uninitialised or when neither the memory ring nor the file holds a frame. A
// frame read from the file lowers only the frame counter, since its bytes were never counted.
CMediaFrameQueue::TakeResult CMediaFrameQueue::Take(MediaFrameRecord* frame) {
    if (m_pData == nullptr) {
        return TakeResult::kEmpty;
    }
    // The file first, then the write index (see SwitchToFile).
    std::shared_ptr<CBufferFile> file = CurrentFile();
    const int64_t writeIndex = m_nWriteIndex.load(std::memory_order_acquire);
    const int64_t readIndex = m_nReadIndex.load(std::memory_order_relaxed);
    if (writeIndex <= readIndex) {
        if (file != nullptr && file->GetFrameInfo(frame)) {
            m_nQueuedFrames.fetch_sub(1, std::memory_order_relaxed);
            if (IsVideo(*frame)) {
                m_nLastTakenVideo.store(frame->nTimeStamp, std::memory_order_relaxed);
            }
            return TakeResult::kFrame;
        }
        return TakeResult::kEmpty;
    }
    const int64_t newest = writeIndex - 1;
    // Example: readIndex 10 and writeIndex 15 give newest 14 and a backlog of 4 beyond the oldest;
    // the oldest is taken only when that backlog is below kCatchUpFrames.
    if (newest - readIndex < kCatchUpFrames) {
        TakeSlot(readIndex, frame);
        return TakeResult::kFrame;
    }
    // Too far behind: go on from the newest key frame.
    for (int64_t i = newest; i >= readIndex; --i) {
        if (IsKey(m_pSlots[i % kRecordSlots].rec)) {
            Forget(readIndex, i);
            platform::DebugPrintfA("the frame overwrite, goto the newest I frame to play instance=%p.\n", m_pOwner);
            TakeSlot(i, frame);
            return TakeResult::kFrame;
        }
    }
    // No key frame among them: they cannot be shown without the pictures
    // before them, and keeping them would leave the producer no room for the
    // next key frame. Drop them all.
    Forget(readIndex, writeIndex);
    // No frame is handed out here, so the bytes are released up to the end of the newest frame
    // instead of holding back the last one's start.
    const Slot& last = m_pSlots[newest % kRecordSlots];
    const uint64_t end = last.nStart + uint64_t(FrameBytes(last.rec));
    m_nReleased.store(end, std::memory_order_release);
    m_nReadIndex.store(writeIndex, std::memory_order_release);
    m_nReadOffset.store(int32_t(end % uint64_t(kDataRingBytes)), std::memory_order_relaxed);
    platform::DebugPrintfA("the frame overwrite, no I frame among %lld queued frames, all dropped instance=%p.\n",
                           static_cast<long long>(writeIndex - readIndex), m_pOwner);
    return TakeResult::kDiscarded;
}

// Each field is loaded separately with relaxed order, so the snapshot can mix values from slightly
// different moments.
CMediaFrameQueue::State CMediaFrameQueue::GetState() const {
    State s;
    s.nWriteOffset = m_nWriteOffset.load(std::memory_order_relaxed);
    s.nReadOffset = m_nReadOffset.load(std::memory_order_relaxed);
    s.nWriteIndex = m_nWriteIndex.load(std::memory_order_relaxed);
    s.nReadIndex = m_nReadIndex.load(std::memory_order_relaxed);
    s.nQueuedFrames = m_nQueuedFrames.load(std::memory_order_relaxed);
    s.nQueuedVideo = m_nQueuedVideo.load(std::memory_order_relaxed);
    s.nQueuedBytes = m_nQueuedBytes.load(std::memory_order_relaxed);
    s.nNewestVideoStamp = m_nNewestVideo.load(std::memory_order_relaxed);
    s.nLastTakenVideoStamp = m_nLastTakenVideo.load(std::memory_order_relaxed);
    return s;
}
