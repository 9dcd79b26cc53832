// Frame assembly of a device stream: resynchronises on the packet headers of
// one of the device packet formats, collects the packets of each frame,
// restores their order and hands out whole frames, first in first out.
//
// The classes are used by one thread at a time (the session's data thread);
// only the outgoing talk packet counter may be used from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "mediacom/MediaFrameAssembler.h"

// Limits that keep arbitrary input from growing memory without bound. Real
// streams stay far below them.
constexpr int32_t kFrameAnsyMaxFrameBytes = 4 << 20;   // header and payloads of one frame
constexpr int32_t kFrameAnsyMaxPackets = 16384;        // packets of one frame
constexpr int32_t kFrameAnsyMaxHeldBytes = 32 << 20;   // buffers of all partial frames
constexpr int32_t kFrameAnsyMaxRetained = 1 << 20;     // unparsed bytes kept between inputs
constexpr int32_t kFrameAnsyFirstBufferMax = 512 << 10;  // first buffer of a new frame at most

class CFrameAnsy : public CMediaFrameAssembler {
public:
    ~CFrameAnsy() override;
    CFrameAnsy(const CFrameAnsy&) = delete;
    CFrameAnsy& operator=(const CFrameAnsy&) = delete;

    // Forgets all buffered bytes, queued and partial frames; remembers the data
    // type (0, 1 and -1 are audio/video streams, anything else audio only).
    void ResetData(int32_t dataType) override;
    void InputData(const uint8_t* data, int32_t length) override;
    bool GetFrame(MediaFrameRecord& frame) override;
    void FreeFrame(MediaFrameRecord& frame) override;
    // The frame time the variant reads from a frame's header; false for frames
    // that carry none (audio, control, a header too short).
    bool GetFrameTime(const MediaFrameRecord& frame, int64_t& time) override;
    void SetFrameCodec(uint8_t* header, int32_t headLen, uint8_t codec) override;

    // Writes the header of an outgoing talk audio packet for payloadLen bytes of
    // codec at buffer (size bytes); the caller appends the payload and sends
    // both as one packet. Header bytes the format does not define keep their
    // values. False when the format writes none, the buffer is too small or the
    // length does not fit the header.
    virtual bool WriteAudioHead(uint8_t* buffer, int32_t size, uint8_t codec, int32_t payloadLen, int32_t& headLen);

    // Parse and emit for audio/video streams and for audio-only streams;
    // consumed is where the next call starts.
    virtual void ParseData_av(const uint8_t* buf, int32_t& consumed, int32_t length) = 0;
    virtual void ParseData_audio(const uint8_t* buf, int32_t& consumed, int32_t length) = 0;
    // Parses packets from consumed on into partial frames; true when at least
    // one packet header was recognised.
    virtual bool ParsePacks(const uint8_t* buf, int32_t& consumed, int32_t length) = 0;

    // Observers, for tests and the replay tool.
    int32_t GetDataType() const { return m_nDataType; }
    size_t GetQueuedFrames() const { return m_Frames.size(); }
    int32_t GetLargestFrame() const { return m_nLargestFrame; }
    int32_t GetBufferedBytes() const { return m_nFilled; }
    int64_t GetHeldBytes() const { return m_nHeldBytes; }
    int64_t GetPeakHeldBytes() const { return m_nPeakHeldBytes; }
    // Incomplete frames handed out or dropped because newer frames were held.
    int64_t GetGivenUpFrames() const { return m_nGivenUp; }
    // Frames thrown away: waiting for a key frame, out of order and
    // incomplete, or beyond a limit.
    int64_t GetDroppedFrames() const { return m_nDropped; }
    uint16_t GetTalkCounter() const { return m_nTalkCounter.load(); }

protected:
    // codecByte: header byte whose low 7 bits hold the codec, -1 for none.
    CFrameAnsy(uint8_t datePtsByteOrder, int32_t codecByte);

    // One received packet of a frame: {reserved (1 once filled), offset of the
    // payload in the frame buffer, payload length}.
    struct PackItem {
        uint32_t nReserved;
        int32_t nOffset;
        int32_t nLength;
    };
    struct PackSlot {
        bool bFree;
        int32_t nCount;     // packets received
        int32_t nCapacity;  // items
        PackItem* pItems;
    };
    struct PartialFrame {
        uint8_t nType = 0;
        uint8_t nCodec = 0;
        uint8_t nHeadLen = 0;
        bool bOverflow = false;   // went past a limit: dropped when its turn comes
        uint16_t nFirstSeq = 0;   // sequence number of packet index 0
        int32_t nLastIndex = -1;  // index of the end-marked packet, -1 before it
        int32_t nOrder = -1;      // index of the latest packet, -2 once one came early
        int32_t nMaxIndex = -1;   // highest index received
        int32_t nDataLen = 0;     // header plus payloads so far
        int32_t nCapacity = 0;
        uint64_t nTimeStamp = 0;
        uint8_t* pData = nullptr;
        int32_t nSlot = -1;
    };
    // What one channel of a stream keeps (a single-channel stream has one).
    struct ChannelState {
        int32_t nLast = -1;         // last frame number handed out; -1: wait for a key frame
        int32_t nCounter = -1;      // running frame counter of the formats without numbers
        int32_t nLastStartSeq = -1; // sequence of the latest frame-starting packet (same formats)
        int32_t nStream = 0;        // stream number written into the records
        std::map<uint16_t, PartialFrame> frames;
        PackSlot* pSlots = nullptr;
        int32_t nSlots = 0;
    };
    // One packet as a format decodes it.
    struct Packet {
        const uint8_t* pHead;  // packet start
        int32_t nHeadLen;
        int32_t nPayloadLen;
        uint16_t nSeq;
        int32_t nFrameNo;      // frame number field; -1 for the running counter
        bool bStarts;          // running counter formats: starts a new frame
        bool bEnd;
        uint8_t nType;
        uint8_t nCodec;
        uint64_t nTimeStamp;
    };
    enum PackResult { kPackTaken, kPackSkipByte, kPackSkipWhole, kPackNoMemory };

    PackResult AddPacket(ChannelState& ch, const Packet& pk);
    // Files the end frame of a recorded file (type 4, codec 0, no data).
    bool AddEndFrame(ChannelState& ch, uint16_t frameNo);
    // Hands out the frames of a channel that are ready, starting after the last
    // one handed out; force gives up every incomplete frame.
    void EmitFrames(ChannelState& ch, bool force);
    // Audio-only streams: frames in map order, unchanged, no frame time.
    void EmitAudioFrames(ChannelState& ch, bool force);
    void ResetChannel(ChannelState& ch);
    void FreeChannel(ChannelState& ch);
    // Partial frames of all channels past the count or byte limit.
    bool HeldFull(int32_t heldFrames) const;
    int32_t HeldLimit() const { return m_nHeldLimit; }

    // The dated formats (S20150608, SMF20150608): header length, one packet,
    // the type-4 packet (debug line; true for the end of a recorded file) and
    // the BCD frame time.
    static constexpr int32_t kDatedHeadLen = 26;
    void DecodeDated(const uint8_t* p, int32_t payloadLen, Packet& pk) const;
    bool IsEndPacket(const uint8_t* p, int32_t payloadLen);
    bool DatedFrameTime(const MediaFrameRecord& frame, int64_t& time);

    uint64_t ReadTimeStamp(const uint8_t* p) const;  // 8 bytes, dateptsbyteorder rule
    // BCD date YY MM DD hh mm ss as local time; false for digits that are no date.
    bool BcdFrameTime(const uint8_t* p, int64_t& time);
    void DebugLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Debug line of the "01dc" flag, at most once per wall-clock second.
    void ReportStreamFlag(const uint8_t* p);
    // Sequence number for the next outgoing talk header.
    uint16_t NextTalkSeq() { return m_nTalkCounter.fetch_add(1); }

    int32_t m_nHeldLimit = 32;
    bool m_bHeldFull = false;  // the last ParsePacks stopped at a limit

private:
    PartialFrame* FindFrame(ChannelState& ch, uint16_t frameNo);
    PartialFrame* NewFrame(ChannelState& ch, uint16_t frameNo, const Packet& pk);
    void AddPayload(ChannelState& ch, PartialFrame& f, const Packet& pk);
    bool EnsureItems(PackSlot& slot, int32_t count);
    int32_t TakeSlot(ChannelState& ch);
    bool CreateSlots(ChannelState& ch);
    void ReleaseSlot(ChannelState& ch, int32_t slot);
    bool IsComplete(const ChannelState& ch, const PartialFrame& f) const;
    void DropFrame(ChannelState& ch, std::map<uint16_t, PartialFrame>::iterator it);
    // Hands out one frame; on audio/video streams (av) a frame whose packets
    // came out of order is rebuilt in packet order and the frame time is read.
    // False when a reassembly block cannot be had.
    bool HandOut(ChannelState& ch, std::map<uint16_t, PartialFrame>::iterator it, bool complete, bool av);
    void FreeData(uint8_t* data, int32_t capacity);
    void AddHeld(int32_t bytes);
    void ClearQueue();

    int32_t m_nDataType = 0xF002;
    uint8_t m_nDatePtsByteOrder = 0;
    int32_t m_nCodecByte = -1;
    uint8_t* m_pBuf = nullptr;
    int32_t m_nCapacity = 0;
    int32_t m_nFilled = 0;
    std::deque<MediaFrameRecord> m_Frames;
    std::atomic<uint16_t> m_nTalkCounter{0};
    int32_t m_nLargestFrame = 10240;
    int64_t m_nHeldBytes = 0;
    int64_t m_nPeakHeldBytes = 0;
    int64_t m_nGivenUp = 0;
    int64_t m_nDropped = 0;
    int64_t m_nLastFlagSecond = -1;
    uint8_t m_LastBcd[6] = {};
    bool m_bLastBcdValid = false;
    int64_t m_nLastBcdTime = 0;
};
