// The dated multi-channel device packet format (multi-channel playback): the
// S20150608 header whose first magic byte, '0'..'O', carries the stream number.
#pragma once

#include "frameansy/FrameAnsyMF.h"

class CFrameAnsySMF20150608 : public CFrameAnsyMF {
public:
    CFrameAnsySMF20150608();

    bool GetFrameTime(const MediaFrameRecord& frame, int64_t& time) override;
    bool ParsePacks(const uint8_t* buf, int32_t& consumed, int32_t length) override;
};
