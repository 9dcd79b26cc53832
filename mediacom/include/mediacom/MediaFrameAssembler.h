// The frame assembler seam of a media session: the session feeds received
// stream bytes in on its data thread and takes whole frames out. The stream
// frame assemblers (mediacom/frameansy) implement it; tests plug in fakes
// through CMediaClientHooks.
#pragma once

#include <cstdint>

#include "MediaDataHandler.h"

class CMediaFrameAssembler {
public:
    virtual ~CMediaFrameAssembler() = default;
    // Forgets everything buffered and remembers the data type.
    virtual void ResetData(int32_t dataType) = 0;
    // Feeds received bytes; frames become available through GetFrame.
    virtual void InputData(const uint8_t* data, int32_t length) = 0;
    // The next whole frame in order; false when none is ready. The record's data
    // belongs to the caller afterwards and goes back through FreeFrame.
    virtual bool GetFrame(MediaFrameRecord& frame) = 0;
    virtual void FreeFrame(MediaFrameRecord& frame) = 0;
    // The frame time a frame carries; false when the stream cannot give one.
    virtual bool GetFrameTime(const MediaFrameRecord& frame, int64_t& time) {
        (void)frame;
        (void)time;
        return false;
    }
    // Rewrites the codec field of a frame header of this stream format in
    // place; headLen bytes are valid at header. Formats without one ignore it.
    virtual void SetFrameCodec(uint8_t* header, int32_t headLen, uint8_t codec) {
        (void)header;
        (void)headLen;
        (void)codec;
    }
};
