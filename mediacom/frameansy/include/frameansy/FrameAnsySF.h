// Base of the single-channel stream formats: one channel of partial frames
// and the parse-and-emit passes over it.
#pragma once

#include "frameansy/FrameAnsy.h"

class CFrameAnsySF : public CFrameAnsy {
public:
    ~CFrameAnsySF() override;

    void ResetData(int32_t dataType) override;
    void ParseData_av(const uint8_t* buf, int32_t& consumed, int32_t length) override;
    void ParseData_audio(const uint8_t* buf, int32_t& consumed, int32_t length) override;

    // Partial frames held now (tests).
    size_t GetHeldFrames() const { return m_Channel.frames.size(); }

protected:
    CFrameAnsySF(uint8_t datePtsByteOrder, int32_t codecByte);

    // The RTP-like formats: StdSc, and StdSp whose header is the StdSc header
    // behind 4 further bytes (shift 4).
    bool ParseStdPacks(const uint8_t* buf, int32_t& consumed, int32_t length, int32_t shift);
    bool WriteStdAudioHead(uint8_t* buffer, int32_t size, uint8_t codec, int32_t payloadLen, int32_t& headLen,
                           int32_t shift);
    // Little-endian milliseconds at header bytes 12..19 (after shift), in seconds.
    static bool StdFrameTime(const MediaFrameRecord& frame, int64_t& time, int32_t shift);

    ChannelState m_Channel;
};
