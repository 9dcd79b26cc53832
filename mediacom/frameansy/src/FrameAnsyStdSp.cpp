/*
 * Variant of the RTP-like format whose header sits behind a 4-byte "01cd" prefix: parsing, frame
 * times and audio headers all go through the single-channel helpers with shift 4.
 */
#include "frameansy/FrameAnsyStdSp.h"

CFrameAnsyStdSp::CFrameAnsyStdSp(uint8_t datePtsByteOrder) : CFrameAnsySF(datePtsByteOrder, 5) {}

// The stamp is read at byte 16, behind the prefix.
bool CFrameAnsyStdSp::GetFrameTime(const MediaFrameRecord& frame, int64_t& time) { return StdFrameTime(frame, time, 4); }

bool CFrameAnsyStdSp::WriteAudioHead(uint8_t* buffer, int32_t size, uint8_t codec, int32_t payloadLen,
                                     int32_t& headLen) {
    return WriteStdAudioHead(buffer, size, codec, payloadLen, headLen, 4);
}

bool CFrameAnsyStdSp::ParsePacks(const uint8_t* buf, int32_t& consumed, int32_t length) {
    return ParseStdPacks(buf, consumed, length, 4);
}
