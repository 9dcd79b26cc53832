// The standard single-channel device packet format (typefor 1): RTP-like
// headers of 26 (video), 22 (audio) or 14 (control) bytes, frames numbered by
// a running counter. Also writes the 22-byte header of outgoing talk audio.
#pragma once

#include "frameansy/FrameAnsySF.h"

class CFrameAnsyStdSc : public CFrameAnsySF {
public:
    explicit CFrameAnsyStdSc(uint8_t datePtsByteOrder = 0);

    bool GetFrameTime(const MediaFrameRecord& frame, int64_t& time) override;
    bool WriteAudioHead(uint8_t* buffer, int32_t size, uint8_t codec, int32_t payloadLen, int32_t& headLen) override;
    bool ParsePacks(const uint8_t* buf, int32_t& consumed, int32_t length) override;
};
