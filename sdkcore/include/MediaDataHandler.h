// The per-stream interface through which the media library feeds assembled
// frames to the decoder library, and the frame record it hands over.
#ifndef QLIX_MEDIADATAHANDLER_H
#define QLIX_MEDIADATAHANDLER_H

#include <stdint.h>

#include "sdkrecords.h"

// One assembled audio, video or control frame. Owned by the media library and
// valid only during the call that hands it over; receivers copy what they keep.
struct MediaFrameRecord {
    uint64_t nTimeStamp;   // from the packet header, device units (treated as ms)
    uint8_t nFrameType;    // 0 key video, 1 and 2 other video, 3 audio, 4 control
    uint8_t nCodec;        // payload type for types 3 and 4, 0 for video
    uint8_t nHeadLen;      // header bytes at the start of pData
    uint8_t nReserved;     // 0
    int32_t nFrameNo;      // number under which the frame was collected
    int32_t nPayloadLen;   // bytes following the header in pData
    int64_t nFrameTime;    // seconds since 1970, 0 when unknown
    int32_t nChannel;      // stream number of a multi-channel stream, else 0
    uint8_t* pData;        // header followed by the payload
};

// Notification numbers the media library sends to a handler.
enum : int32_t {
    MEDIA_NOTIFY_CONNECTION_BREAK = 21,  // argument: the JSON text
    MEDIA_NOTIFY_DOWNLOAD_PROGRESS = 23, // argument: pointer to the 64-bit frame time
};

class CMediaDataHandler {
public:
    explicit CMediaDataHandler(int32_t kind = 1) : m_nHandlerKind(kind) {}
    CMediaDataHandler(const CMediaDataHandler&) = delete;
    CMediaDataHandler& operator=(const CMediaDataHandler&) = delete;

    // One frame; the record and its data are valid only during the call.
    virtual void InputData(const MediaFrameRecord* frame) = 0;
    virtual void Notify(int32_t message, void* value) {
        (void)message;
        (void)value;
    }
    // The handler's index within its manager.
    virtual int32_t GetIndex() = 0;
    virtual uint32_t SetSound(bool on) {
        (void)on;
        return 0x80F0000Eu;
    }
    virtual uint32_t Control(videosdk_cmd_info* cmd) = 0;
    virtual ~CMediaDataHandler() = default;

    int32_t GetHandlerKind() const { return m_nHandlerKind; }

protected:
    int32_t m_nHandlerKind;  // 1 single-stream decoder, 2 multi-channel decoder
};

#endif
