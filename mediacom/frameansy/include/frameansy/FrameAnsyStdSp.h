// The StdSc format behind four further bytes (not examined on receive,
// "01cd" on send): headers of 30, 26 or 18 bytes. Writes the 26-byte header
// of outgoing talk audio when typefor is not 1.
#pragma once

#include "frameansy/FrameAnsySF.h"

class CFrameAnsyStdSp : public CFrameAnsySF {
public:
    explicit CFrameAnsyStdSp(uint8_t datePtsByteOrder = 0);

    bool GetFrameTime(const MediaFrameRecord& frame, int64_t& time) override;
    bool WriteAudioHead(uint8_t* buffer, int32_t size, uint8_t codec, int32_t payloadLen, int32_t& headLen) override;
    bool ParsePacks(const uint8_t* buf, int32_t& consumed, int32_t length) override;
};
