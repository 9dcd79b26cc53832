// The dated single-channel device packet format: 26-byte headers starting
// with "01cd", numbered frames, big-endian time stamps and a BCD date.
#pragma once

#include "frameansy/FrameAnsySF.h"

class CFrameAnsyS20150608 : public CFrameAnsySF {
public:
    CFrameAnsyS20150608();

    bool GetFrameTime(const MediaFrameRecord& frame, int64_t& time) override;
    bool ParsePacks(const uint8_t* buf, int32_t& consumed, int32_t length) override;
};
