/*
 * Turns raw device bytes into whole frames, for the format subclasses. InputData appends the bytes
 * to a pool buffer, runs the audio/video or the audio-only parse pass of the subclass, and moves
 * the unparsed tail to the front. The subclasses decode packets into Packet records and file them
 * with AddPacket into per-channel partial frames keyed by 16-bit frame number. Each partial frame
 * has a pack slot that holds every packet's offset and length. EmitFrames and EmitAudioFrames pass
 * ready frames through HandOut into a FIFO queue, which GetFrame drains. m_nHeldBytes counts the
 * buffer capacity of partial frames, and HeldFull uses it.
 */
#include "frameansy/FrameAnsy.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "FrameAnsyBytes.h"
#include "blockpool.h"
#include "debugscreen.h"

using frameansy::ReadBE64;
using frameansy::ReadLE64;
using frameansy::WriteBE16;

namespace {

constexpr const char* kSrc = "FrameAnsy";
// Every growth of the input buffer adds this much spare room, so small inputs that follow do not
// reallocate.
constexpr int32_t kInputGrowth = 8192;
constexpr int32_t kFrameGrowth = 8192;
// Slot tables start with 30 slots and grow by 4 at a time, and each new slot gets 20 items.
constexpr int32_t kInitialSlots = 30;
constexpr int32_t kSlotGrowth = 4;
constexpr int32_t kInitialItems = 20;
// Item arrays grown beyond this go back to the initial size when their slot
// is freed, so one odd frame does not pin memory.
constexpr int32_t kKeepItems = 1024;
// A frame number this close behind the last one handed out belongs to a frame
// that is already out: its packets are late repeats.
constexpr int32_t kStaleWindow = 32;

}  // namespace

CFrameAnsy::CFrameAnsy(uint8_t datePtsByteOrder, int32_t codecByte)
    : m_nDatePtsByteOrder(datePtsByteOrder), m_nCodecByte(codecByte) {}

// Only the queued records and the input buffer are freed here; the channel states are members of
// the subclasses.
CFrameAnsy::~CFrameAnsy() {
    ClearQueue();
    if (m_pBuf != nullptr) {
        BKP_DeleteMem(m_pBuf, kSrc, "CFrameAnsy::~CFrameAnsy", __LINE__);
    }
}

// vsnprintf cuts lines longer than 255 characters.
void CFrameAnsy::DebugLine(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    dbgsm_outmsgA(line);
}

// This prints at most one line per second of time(); later calls in the same second print nothing.
// The flag is the packet's first 4 bytes, read in host byte order.
void CFrameAnsy::ReportStreamFlag(const uint8_t* p) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (now == m_nLastFlagSecond) {
        return;
    }
    m_nLastFlagSecond = now;
    uint32_t flag = 0;
    std::memcpy(&flag, p, 4);
    DebugLine("rtsp stream flag is invalidate because is 0x%X.\n", flag);
}

// ---------------------------------------------------------------- input and queue

void CFrameAnsy::InputData(const uint8_t* data, int32_t length) {
    if (data == nullptr || length < 0) {
        return;
    }
    // Bytes that parsing has refused to consume for this long (a stream flag
    // that stops it, or a run of data without headers) are not a stream any
    // more; they go as a failed growth would take them.
    if (m_nFilled > kFrameAnsyMaxRetained) {
        m_nFilled = 0;
    }
    // The sum is taken in 64 bits so that it cannot overflow. Growth adds the spare room: 100
    // buffered bytes and 3000 new ones give an 11292-byte buffer.
    const int64_t need = static_cast<int64_t>(m_nFilled) + length;
    if (need > m_nCapacity) {
        const int64_t capacity = need + kInputGrowth;
        uint8_t* grown = capacity <= INT32_MAX
                             ? static_cast<uint8_t*>(BKP_CreateMem(static_cast<int32_t>(capacity), kSrc,
                                                                   "CFrameAnsy::InputData", __LINE__, 0))
                             : nullptr;
        // When growth fails, the buffered bytes and this input are both lost, and the old buffer
        // stays for the next call.
        if (grown == nullptr) {
            m_nFilled = 0;
            return;
        }
        if (m_nFilled > 0) {
            std::memcpy(grown, m_pBuf, static_cast<size_t>(m_nFilled));
        }
        if (m_pBuf != nullptr) {
            BKP_DeleteMem(m_pBuf, kSrc, "CFrameAnsy::InputData", __LINE__);
        }
        m_pBuf = grown;
        m_nCapacity = static_cast<int32_t>(capacity);
    }
    if (length > 0) {
        std::memcpy(m_pBuf + m_nFilled, data, static_cast<size_t>(length));
        m_nFilled += length;
    }
    int32_t consumed = 0;
    // Data types 0, 1 and -1 go to the audio/video pass. The initial 0xF002 and every other value
    // go to the audio-only pass.
    if (m_nDataType == 0 || m_nDataType == 1 || m_nDataType == -1) {
        ParseData_av(m_pBuf, consumed, m_nFilled);
    } else {
        ParseData_audio(m_pBuf, consumed, m_nFilled);
    }
    // A count that is negative or larger than the filled length is clamped, so the memmove below
    // stays inside the buffer.
    consumed = std::clamp(consumed, 0, m_nFilled);
    if (consumed > 0) {
        m_nFilled -= consumed;
        if (m_nFilled > 0) {
            // The tail moves to the front, so a packet split across two inputs is parsed whole on
            // the next call.
            std::memmove(m_pBuf, m_pBuf + consumed, static_cast<size_t>(m_nFilled));
        }
    }
}

// Records leave in the order HandOut queued them. The caller then owns pData and gives it back
// with FreeFrame.
bool CFrameAnsy::GetFrame(MediaFrameRecord& frame) {
    if (m_Frames.empty()) {
        return false;
    }
    frame = m_Frames.front();
    m_Frames.pop_front();
    return true;
}

// Setting pData to null makes a second call on the same record do nothing.
void CFrameAnsy::FreeFrame(MediaFrameRecord& frame) {
    if (frame.pData != nullptr) {
        BKP_DeleteMem(frame.pData, kSrc, "CFrameAnsy::FreeFrame", __LINE__);
        frame.pData = nullptr;
    }
}

void CFrameAnsy::ClearQueue() {
    for (MediaFrameRecord& f : m_Frames) {
        FreeFrame(f);
    }
    m_Frames.clear();
}

// Partial frames and pack slots are not touched here.
void CFrameAnsy::ResetData(int32_t dataType) {
    m_nDataType = dataType;
    m_nFilled = 0;
    ClearQueue();
}

// ---------------------------------------------------------------- header operations

bool CFrameAnsy::GetFrameTime(const MediaFrameRecord& frame, int64_t& time) {
    (void)frame;
    (void)time;
    // With no frame time, HandOut leaves the record's nFrameTime at 0.
    return false;
}

void CFrameAnsy::SetFrameCodec(uint8_t* header, int32_t headLen, uint8_t codec) {
    if (header == nullptr || m_nCodecByte < 0 || headLen <= m_nCodecByte) {
        return;
    }
    // Bit 7 is kept and the low 7 bits are replaced: byte 0x85 with codec 0x0A becomes 0x8A.
    header[m_nCodecByte] = static_cast<uint8_t>((header[m_nCodecByte] & 0x80) | (codec & 0x7F));
}

bool CFrameAnsy::WriteAudioHead(uint8_t* buffer, int32_t size, uint8_t codec, int32_t payloadLen, int32_t& headLen) {
    (void)buffer;
    (void)size;
    (void)codec;
    (void)payloadLen;
    // headLen is set to 0 so that a caller who ignores the result still appends nothing as a
    // header.
    headLen = 0;
    return false;
}

uint64_t CFrameAnsy::ReadTimeStamp(const uint8_t* p) const {
    // A dateptsbyteorder of 1 reads big-endian; any other value reads little-endian.
    return m_nDatePtsByteOrder == 1 ? ReadBE64(p) : ReadLE64(p);
}

bool CFrameAnsy::BcdFrameTime(const uint8_t* p, int64_t& time) {
    // When the six BCD bytes match the last date converted, the cached result is returned and
    // mktime is skipped.
    if (m_bLastBcdValid && std::memcmp(p, m_LastBcd, 6) == 0) {
        time = m_nLastBcdTime;
        return true;
    }
    int v[6];
    for (int i = 0; i < 6; ++i) {
        // Each byte holds two decimal digits: 0x23 gives 23, and 0x2A is refused.
        const int hi = p[i] >> 4;
        const int lo = p[i] & 0x0F;
        if (hi > 9 || lo > 9) {
            return false;
        }
        v[i] = hi * 10 + lo;
    }
    // Only the field ranges are checked here. mktime normalises a day that lies past the end of
    // its month into the next month.
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59) {
        return false;
    }
    // The fields the date does not give (daylight saving) come from now.
    const time_t now = std::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    // YY counts from 2000; tm_year counts from 1900, so YY 15 gives 115.
    t.tm_year = 100 + v[0];
    t.tm_mon = v[1] - 1;
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    const time_t r = std::mktime(&t);
    if (r == static_cast<time_t>(-1)) {
        return false;
    }
    // Only successful conversions are cached, so a date that fails is checked again on every call.
    std::memcpy(m_LastBcd, p, 6);
    m_bLastBcdValid = true;
    m_nLastBcdTime = static_cast<int64_t>(r);
    time = m_nLastBcdTime;
    return true;
}

// ---------------------------------------------------------------- pack tables

bool CFrameAnsy::EnsureItems(PackSlot& slot, int32_t count) {
    // Item arrays only grow. Old entries are kept and new ones zeroed, so nReserved 0 means the
    // packet has not been received.
    if (count <= slot.nCapacity) {
        return true;
    }
    auto* items = static_cast<PackItem*>(BKP_CreateMem(count * static_cast<int32_t>(sizeof(PackItem)), kSrc,
                                                       "CFrameAnsy::EnsureItems", __LINE__, 0));
    if (items == nullptr) {
        return false;
    }
    if (slot.nCapacity > 0) {
        std::memcpy(items, slot.pItems, static_cast<size_t>(slot.nCapacity) * sizeof(PackItem));
    }
    std::memset(items + slot.nCapacity, 0, static_cast<size_t>(count - slot.nCapacity) * sizeof(PackItem));
    if (slot.pItems != nullptr) {
        BKP_DeleteMem(slot.pItems, kSrc, "CFrameAnsy::EnsureItems", __LINE__);
    }
    slot.pItems = items;
    slot.nCapacity = count;
    return true;
}

bool CFrameAnsy::CreateSlots(ChannelState& ch) {
    // The table sizes run 30, 34, 38 and so on.
    const int32_t count = ch.nSlots == 0 ? kInitialSlots : ch.nSlots + kSlotGrowth;
    auto* slots = static_cast<PackSlot*>(
        BKP_CreateMem(count * static_cast<int32_t>(sizeof(PackSlot)), kSrc, "CFrameAnsy::CreateSlots", __LINE__, 0));
    if (slots == nullptr) {
        return false;
    }
    // Copying the slot structs hands their item arrays to the new table, so only the old table
    // itself is freed.
    if (ch.nSlots > 0) {
        std::memcpy(slots, ch.pSlots, static_cast<size_t>(ch.nSlots) * sizeof(PackSlot));
    }
    for (int32_t i = ch.nSlots; i < count; ++i) {
        slots[i] = PackSlot{true, 0, 0, nullptr};
        EnsureItems(slots[i], kInitialItems);  // a failure here is retried when the slot is used
    }
    if (ch.pSlots != nullptr) {
        BKP_DeleteMem(ch.pSlots, kSrc, "CFrameAnsy::CreateSlots", __LINE__);
    }
    ch.pSlots = slots;
    ch.nSlots = count;
    return true;
}

// The first free slot is taken. When none is free, the table grows and its first new slot is used.
// The result is -1 only when growth fails.
int32_t CFrameAnsy::TakeSlot(ChannelState& ch) {
    for (int32_t i = 0; i < ch.nSlots; ++i) {
        if (ch.pSlots[i].bFree) {
            ch.pSlots[i].bFree = false;
            ch.pSlots[i].nCount = 0;
            return i;
        }
    }
    const int32_t first = ch.nSlots;
    if (!CreateSlots(ch)) {
        return -1;
    }
    ch.pSlots[first].bFree = false;
    ch.pSlots[first].nCount = 0;
    return first;
}

void CFrameAnsy::ReleaseSlot(ChannelState& ch, int32_t slot) {
    // Indices out of range, such as a PartialFrame's default -1, are ignored.
    if (slot < 0 || slot >= ch.nSlots) {
        return;
    }
    PackSlot& s = ch.pSlots[slot];
    s.bFree = true;
    s.nCount = 0;
    if (s.nCapacity > kKeepItems) {
        BKP_DeleteMem(s.pItems, kSrc, "CFrameAnsy::ReleaseSlot", __LINE__);
        s.pItems = nullptr;
        s.nCapacity = 0;
        EnsureItems(s, kInitialItems);
    } else if (s.nCapacity > 0) {
        // Zeroing clears every nReserved, so the next frame in this slot starts with no packet
        // marked.
        std::memset(s.pItems, 0, static_cast<size_t>(s.nCapacity) * sizeof(PackItem));
    }
}

// ---------------------------------------------------------------- channels

void CFrameAnsy::FreeData(uint8_t* data, int32_t capacity) {
    if (data != nullptr) {
        BKP_DeleteMem(data, kSrc, "CFrameAnsy::FreeData", __LINE__);
        // Held bytes count capacity, not data length, which matches what AddHeld added for this
        // buffer.
        m_nHeldBytes -= capacity;
    }
}

// The frame buffers are freed, but the slot table and its item arrays are kept for reuse;
// FreeChannel releases those as well.
void CFrameAnsy::ResetChannel(ChannelState& ch) {
    for (auto& [no, f] : ch.frames) {
        (void)no;
        FreeData(f.pData, f.nCapacity);
    }
    ch.frames.clear();
    // The table itself is created on first use.
    for (int32_t i = 0; i < ch.nSlots; ++i) {
        ReleaseSlot(ch, i);
    }
    // nLast -1 makes the next emit pass drop frames until a type-0 frame comes.
    ch.nLast = -1;
    ch.nCounter = -1;
    ch.nLastStartSeq = -1;
}

void CFrameAnsy::FreeChannel(ChannelState& ch) {
    for (auto& [no, f] : ch.frames) {
        (void)no;
        FreeData(f.pData, f.nCapacity);
    }
    ch.frames.clear();
    for (int32_t i = 0; i < ch.nSlots; ++i) {
        if (ch.pSlots[i].pItems != nullptr) {
            BKP_DeleteMem(ch.pSlots[i].pItems, kSrc, "CFrameAnsy::FreeChannel", __LINE__);
        }
    }
    if (ch.pSlots != nullptr) {
        BKP_DeleteMem(ch.pSlots, kSrc, "CFrameAnsy::FreeChannel", __LINE__);
    }
    ch.pSlots = nullptr;
    ch.nSlots = 0;
}

void CFrameAnsy::AddHeld(int32_t bytes) {
    m_nHeldBytes += bytes;
    m_nPeakHeldBytes = std::max(m_nPeakHeldBytes, m_nHeldBytes);
}

bool CFrameAnsy::HeldFull(int32_t heldFrames) const {
    // Either limit is enough: the frame count (32 by default) or 32 MiB of capacity over all
    // channels.
    return heldFrames >= m_nHeldLimit || m_nHeldBytes >= kFrameAnsyMaxHeldBytes;
}

// ---------------------------------------------------------------- packets into partial frames

CFrameAnsy::PartialFrame* CFrameAnsy::FindFrame(ChannelState& ch, uint16_t frameNo) {
    auto it = ch.frames.find(frameNo);
    return it == ch.frames.end() ? nullptr : &it->second;
}

CFrameAnsy::PartialFrame* CFrameAnsy::NewFrame(ChannelState& ch, uint16_t frameNo, const Packet& pk) {
    auto old = ch.frames.find(frameNo);
    if (old != ch.frames.end()) {
        // The running counter went round while a frame was still held.
        DropFrame(ch, old);
    }
    const int32_t slot = TakeSlot(ch);
    if (slot < 0) {
        return nullptr;
    }
    const int32_t need = pk.nHeadLen + pk.nPayloadLen;
    // The largest frame seen so far, starting at 10240, sizes new buffers so that most frames
    // never need to grow.
    if (need > m_nLargestFrame) {
        m_nLargestFrame = need;
    }
    // With a first packet of 26 + 1000 bytes and a largest frame of 10240, the capacity is 10240.
    // However large frames become, the guess stays at 512 KiB or below.
    const int32_t capacity = std::max(need, std::min(m_nLargestFrame, kFrameAnsyFirstBufferMax));
    auto* data = static_cast<uint8_t*>(BKP_CreateMem(capacity, kSrc, "CFrameAnsy::NewFrame", __LINE__, 0));
    if (data == nullptr) {
        ReleaseSlot(ch, slot);
        return nullptr;
    }
    AddHeld(capacity);
    std::memcpy(data, pk.pHead, static_cast<size_t>(pk.nHeadLen));
    // operator[] inserts the frame, and the assignment clears whatever state the key held before.
    PartialFrame& f = ch.frames[frameNo];
    f = PartialFrame{};
    f.nType = pk.nType;
    f.nCodec = pk.nCodec;
    f.nHeadLen = static_cast<uint8_t>(pk.nHeadLen);
    f.nFirstSeq = pk.nSeq;
    f.nDataLen = pk.nHeadLen;
    f.nCapacity = capacity;
    f.nTimeStamp = pk.nTimeStamp;
    f.pData = data;
    f.nSlot = slot;
    return &f;
}

void CFrameAnsy::AddPayload(ChannelState& ch, PartialFrame& f, const Packet& pk) {
    PackSlot& slot = ch.pSlots[f.nSlot];
    const bool numbered = pk.nFrameNo >= 0;
    // The index is the sequence distance from the frame's first packet, modulo 65536: first
    // sequence 65534 and packet sequence 1 give index 3.
    int32_t index = (pk.nSeq - f.nFirstSeq) & 0xFFFF;
    if (numbered && index >= 0x8000 && !f.bOverflow) {
        // A packet from before the one that opened the frame: it becomes index
        // 0 and heads the frame, the others move up.
        const int32_t shift = 0x10000 - index;
        // The header space at the front of the buffer holds f.nHeadLen bytes, so a packet with a
        // different header length cannot head the frame.
        if (f.nMaxIndex + shift >= kFrameAnsyMaxPackets || pk.nHeadLen != f.nHeadLen ||
            !EnsureItems(slot, f.nMaxIndex + shift + 1)) {
            f.bOverflow = true;
            return;
        }
        if (f.nMaxIndex >= 0) {
            std::memmove(slot.pItems + shift, slot.pItems, static_cast<size_t>(f.nMaxIndex + 1) * sizeof(PackItem));
        }
        std::memset(slot.pItems, 0, static_cast<size_t>(shift) * sizeof(PackItem));
        f.nMaxIndex += shift;
        if (f.nLastIndex >= 0) {
            f.nLastIndex += shift;
        }
        f.nFirstSeq = pk.nSeq;
        f.nOrder = -2;
        // The frame's stored header becomes the header of its new first packet.
        std::memcpy(f.pData, pk.pHead, static_cast<size_t>(f.nHeadLen));
        index = 0;
    }
    if (index >= kFrameAnsyMaxPackets) {
        f.bOverflow = true;
        return;
    }
    if (index < slot.nCapacity && slot.pItems[index].nReserved != 0) {
        return;  // the same packet again
    }
    // An overflowed frame takes no further payload. It stays in the map until its turn, and then
    // HandOut drops it.
    if (f.bOverflow) {
        return;
    }
    const int32_t len = pk.nPayloadLen;
    // Growing to index + 4 leaves room for a few later packets before the next growth.
    if (f.nDataLen + len > kFrameAnsyMaxFrameBytes || (index >= slot.nCapacity && !EnsureItems(slot, index + 4))) {
        f.bOverflow = true;
        return;
    }
    if (f.nDataLen + len > f.nCapacity) {
        // Beyond the design's payload + 8192 step, grow by half at least, so a
        // frame far larger than any before does not copy itself per packet.
        int64_t capacity = std::max<int64_t>(f.nDataLen + len + kFrameGrowth, f.nCapacity + f.nCapacity / 2);
        // The cap is the frame limit plus one growth step.
        capacity = std::min<int64_t>(capacity, kFrameAnsyMaxFrameBytes + kFrameGrowth);
        auto* grown = static_cast<uint8_t*>(
            BKP_CreateMem(static_cast<int32_t>(capacity), kSrc, "CFrameAnsy::AddPayload", __LINE__, 0));
        if (grown == nullptr) {
            f.bOverflow = true;
            return;
        }
        std::memcpy(grown, f.pData, static_cast<size_t>(f.nDataLen));
        // FreeData subtracts the old capacity and AddHeld adds the new one, so held bytes follow
        // the swap.
        FreeData(f.pData, f.nCapacity);
        f.pData = grown;
        f.nCapacity = static_cast<int32_t>(capacity);
        AddHeld(f.nCapacity);
    }
    // Payloads are appended in arrival order. The item records where each one landed, and HandOut
    // uses that to rebuild packet order.
    std::memcpy(f.pData + f.nDataLen, pk.pHead + pk.nHeadLen, static_cast<size_t>(len));
    slot.pItems[index] = PackItem{1, f.nDataLen, len};
    f.nDataLen += len;
    ++slot.nCount;
    if (index > f.nMaxIndex) {
        f.nMaxIndex = index;
    }
    // nOrder follows the highest index while packets come in order. A lower index sets -2 for
    // good: indices 0, 1, 3, 2 give 0, 1, 3 and then -2.
    if (f.nOrder != -2) {
        f.nOrder = index < f.nOrder ? -2 : index;
    }
    if (pk.bEnd) {
        // Without frame numbers the end index is the order state, so a frame
        // whose packets came out of order never completes; with them it is the
        // end packet's own index.
        f.nLastIndex = numbered ? index : f.nOrder;
        if (f.nDataLen > m_nLargestFrame) {
            m_nLargestFrame = f.nDataLen;
        }
    }
}

CFrameAnsy::PackResult CFrameAnsy::AddPacket(ChannelState& ch, const Packet& pk) {
    PartialFrame* f = nullptr;
    // Running-counter formats open frame counter+1 with a starting packet and add other packets to
    // the current frame. Numbered formats look the frame up by its number.
    if (pk.nFrameNo < 0) {
        if (pk.bStarts) {
            if (pk.nSeq == ch.nLastStartSeq) {
                return kPackSkipWhole;  // the opening packet of the latest frame again
            }
            // The counter starts at -1, so the first frame gets number 0, and it wraps at 65536.
            ch.nCounter = (ch.nCounter + 1) & 0xFFFF;
            ch.nLastStartSeq = pk.nSeq;
            f = NewFrame(ch, static_cast<uint16_t>(ch.nCounter), pk);
            if (f == nullptr) {
                return kPackNoMemory;
            }
        } else {
            f = ch.nCounter >= 0 ? FindFrame(ch, static_cast<uint16_t>(ch.nCounter)) : nullptr;
            if (f == nullptr) {
                // A continuation packet with no open frame, either before any start or after its
                // frame has left, is reported as a byte to skip.
                return kPackSkipByte;
            }
        }
    } else {
        const auto no = static_cast<uint16_t>(pk.nFrameNo);
        f = FindFrame(ch, no);
        if (f == nullptr) {
            // With nLast 500, numbers 469 to 500 count as stale. Numbers from 501 up, and numbers
            // below 469, open new frames.
            if (ch.nLast >= 0 && ((ch.nLast - no) & 0xFFFF) < kStaleWindow) {
                return kPackSkipWhole;  // a late repeat of a frame already handed out
            }
            f = NewFrame(ch, no, pk);
            if (f == nullptr) {
                return kPackNoMemory;
            }
        }
    }
    AddPayload(ch, *f, pk);
    return kPackTaken;
}

bool CFrameAnsy::AddEndFrame(ChannelState& ch, uint16_t frameNo) {
    auto old = ch.frames.find(frameNo);
    if (old != ch.frames.end()) {
        DropFrame(ch, old);
    }
    const int32_t slot = TakeSlot(ch);
    if (slot < 0) {
        return false;
    }
    // The frame has no buffer; IsComplete accepts type 4 as it is, and HandOut queues it with null
    // data.
    ch.pSlots[slot].nCount = 1;
    PartialFrame& f = ch.frames[frameNo];
    f = PartialFrame{};
    f.nType = 4;
    f.nCodec = 0;
    f.nLastIndex = 0;
    f.nOrder = 0;
    f.nMaxIndex = 0;
    f.nSlot = slot;
    return true;
}

// Sequence at 4, frame number at 6, type at 8, end flag and codec in byte 9. Types 0 to 2 carry a
// big-endian 8-byte stamp at 10, whatever the dateptsbyteorder; the BCD date at 18 is read by
// DatedFrameTime.
void CFrameAnsy::DecodeDated(const uint8_t* p, int32_t payloadLen, Packet& pk) const {
    pk.pHead = p;
    pk.nHeadLen = kDatedHeadLen;
    pk.nPayloadLen = payloadLen;
    pk.nSeq = frameansy::ReadBE16(p + 4);
    pk.nFrameNo = frameansy::ReadBE16(p + 6);
    pk.bStarts = false;
    pk.bEnd = (p[9] & 0x80) != 0;
    pk.nType = p[8];
    pk.nCodec = pk.nType >= 3 ? static_cast<uint8_t>(p[9] & 0x7F) : 0;
    pk.nTimeStamp = pk.nType <= 2 ? ReadBE64(p + 10) : 0;
}

bool CFrameAnsy::IsEndPacket(const uint8_t* p, int32_t payloadLen) {
    DebugLine("recived rtsp end package, len pararm=%d.\n", payloadLen);
    const uint8_t* payload = p + kDatedHeadLen;
    // The payload bytes are read only when payloadLen is 4, because of short-circuit evaluation.
    return payloadLen == 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0;
}

bool CFrameAnsy::DatedFrameTime(const MediaFrameRecord& frame, int64_t& time) {
    // Only types 0 to 2 with a full 26-byte header carry the BCD date, in bytes 18 to 23.
    if (frame.nFrameType > 2 || frame.pData == nullptr || frame.nHeadLen < kDatedHeadLen) {
        return false;
    }
    return BcdFrameTime(frame.pData + 18, time);
}

// ---------------------------------------------------------------- handing frames out

bool CFrameAnsy::IsComplete(const ChannelState& ch, const PartialFrame& f) const {
    if (f.nType == 4) {
        return true;
    }
    // Duplicates are not counted, so an end index of 3 needs 4 received packets: nLastIndex must
    // equal nCount - 1.
    return f.nLastIndex >= 0 && f.nLastIndex == ch.pSlots[f.nSlot].nCount - 1;
}

void CFrameAnsy::DropFrame(ChannelState& ch, std::map<uint16_t, PartialFrame>::iterator it) {
    FreeData(it->second.pData, it->second.nCapacity);
    ReleaseSlot(ch, it->second.nSlot);
    ch.frames.erase(it);
    // Every drop counts in m_nDropped, whether the frame was overflowed, reordered with gaps, or
    // replaced under a reused number.
    ++m_nDropped;
}

bool CFrameAnsy::HandOut(ChannelState& ch, std::map<uint16_t, PartialFrame>::iterator it, bool complete,
                         bool av) {
    PartialFrame& f = it->second;
    const uint16_t no = it->first;
    uint8_t* data = nullptr;
    int32_t dataLen = 0;
    if (f.nType == 4 && f.nCodec == 0) {
        // The end of a recorded file carries no data.
        FreeData(f.pData, f.nCapacity);
        f.pData = nullptr;
    } else if (f.bOverflow) {
        if (f.nType == 0) {
            ch.nLast = -1;  // only the next key frame restarts the stream
        } else {
            ch.nLast = no;
        }
        DropFrame(ch, it);
        return true;
    } else if (f.nOrder == -2 && av) {
        if (!complete) {
            // An out-of-order frame with missing packets cannot be rebuilt, so it is dropped under
            // the same key-frame rule as an overflowed frame.
            ch.nLast = f.nType == 0 ? -1 : no;
            DropFrame(ch, it);
            return true;
        }
        // The rebuilt block is exactly nDataLen: the header and all the payloads, now in index
        // order.
        data = static_cast<uint8_t*>(BKP_CreateMem(f.nDataLen, kSrc, "CFrameAnsy::HandOut", __LINE__, 0));
        if (data == nullptr) {
            // The frame stays in the map; EmitFrames stops, and a later pass retries it.
            return false;
        }
        const PackSlot& slot = ch.pSlots[f.nSlot];
        std::memcpy(data, f.pData, f.nHeadLen);
        dataLen = f.nHeadLen;
        // Indices that never arrived are skipped, so the payloads join without gaps.
        for (int32_t i = 0; i <= f.nMaxIndex && i < slot.nCapacity; ++i) {
            const PackItem& item = slot.pItems[i];
            if (item.nReserved != 0) {
                std::memcpy(data + dataLen, f.pData + item.nOffset, static_cast<size_t>(item.nLength));
                dataLen += item.nLength;
            }
        }
        FreeData(f.pData, f.nCapacity);
        f.pData = nullptr;
    } else {
        data = f.pData;
        dataLen = f.nDataLen;
        m_nHeldBytes -= f.nCapacity;  // the buffer leaves with the record
        f.pData = nullptr;
    }
    if (data != nullptr && f.nLastIndex >= 1 && f.nHeadLen >= 2) {
        // Several packets: the stored header carries the frame's payload length
        // (16 bits, so a longer frame keeps only the low bits).
        WriteBE16(data + f.nHeadLen - 2, static_cast<uint32_t>(dataLen - f.nHeadLen));
    }
    MediaFrameRecord rec{};
    rec.nTimeStamp = f.nTimeStamp;
    rec.nFrameType = f.nType;
    rec.nCodec = f.nCodec;
    // A record without data reports a header length and a payload length of 0.
    rec.nHeadLen = data != nullptr ? f.nHeadLen : 0;
    rec.nReserved = 0;
    rec.nFrameNo = no;
    rec.nPayloadLen = data != nullptr ? dataLen - f.nHeadLen : 0;
    rec.nFrameTime = 0;
    rec.nChannel = ch.nStream;
    rec.pData = data;
    // Only the audio/video pass reads frame times and moves nLast forward; audio records keep
    // nFrameTime 0.
    if (av) {
        int64_t t = 0;
        if (GetFrameTime(rec, t)) {
            rec.nFrameTime = t;
        }
        ch.nLast = no;
    }
    m_Frames.push_back(rec);
    // The slot is released only after the rebuild above has read its items.
    ReleaseSlot(ch, f.nSlot);
    ch.frames.erase(it);
    return true;
}

void CFrameAnsy::EmitFrames(ChannelState& ch, bool force) {
    while (!ch.frames.empty()) {
        // Upwards from the number after the last one handed out, round through 0.
        auto it = ch.nLast < 0 ? ch.frames.begin()
                               : ch.frames.lower_bound(static_cast<uint16_t>((ch.nLast + 1) & 0xFFFF));
        // When no frame number lies at or above nLast + 1, the lookup wraps to the smallest: with
        // nLast 70 and frames 3 and 5, frame 3 comes next.
        if (it == ch.frames.end()) {
            it = ch.frames.begin();
        }
        PartialFrame& f = it->second;
        if (ch.nLast < 0) {
            if (f.nType >= 1 && f.nType <= 3) {
                DropFrame(ch, it);  // nothing before a key frame can be decoded
                continue;
            }
            // nLast is set to just before the first frame accepted, so it is no longer -1; frame 0
            // gives 65535.
            ch.nLast = it->first == 0 ? 0xFFFF : it->first - 1;
        }
        const bool complete = IsComplete(ch, f);
        // A frame past a limit is dropped at once instead of being waited for.
        if (!complete && !f.bOverflow) {
            // An incomplete frame is waited for while fewer than three frames are held. With three
            // or more, or with force, it is given up.
            if (ch.frames.size() < 3 && !force) {
                break;
            }
            DebugLine("in make package there are too many half frame package frame=%d, this=%p.\n",
                      static_cast<int>(it->first), static_cast<void*>(this));
            ++m_nGivenUp;
        }
        if (!HandOut(ch, it, complete, true)) {
            break;  // no memory for the reassembly now; a later pass tries again
        }
    }
}

// Unlike EmitFrames, this loop takes the smallest frame number, needs no key frame and waits while
// at most two frames are held. HandOut without av never allocates, so every turn removes a frame.
void CFrameAnsy::EmitAudioFrames(ChannelState& ch, bool force) {
    while (!ch.frames.empty()) {
        auto it = ch.frames.begin();
        const bool complete = IsComplete(ch, it->second);
        if (!complete && !it->second.bOverflow) {
            if (ch.frames.size() <= 2 && !force) {
                break;
            }
            ++m_nGivenUp;
        }
        HandOut(ch, it, complete, false);
    }
}
