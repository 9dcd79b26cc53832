/*
 * Single-channel base for the parsers: one ChannelState holds the partial frames, and the two
 * parse loops repeat the derived ParsePacks until a pass finds no header or ends without reaching
 * the held-frame limit. ParseStdPacks reads the RTP-like formats, whose header starts shift bytes
 * in and whose length comes from the type nibble. WriteStdAudioHead writes the matching audio
 * header for talk, and StdFrameTime reads a frame's stamp from the same layout.
 */
#include "frameansy/FrameAnsySF.h"

#include <algorithm>

#include "FrameAnsyBytes.h"

using frameansy::IsStdHead;
using frameansy::NextStdHead;
using frameansy::ReadBE16;
using frameansy::ReadLE64;
using frameansy::WriteBE16;

CFrameAnsySF::CFrameAnsySF(uint8_t datePtsByteOrder, int32_t codecByte) : CFrameAnsy(datePtsByteOrder, codecByte) {}

CFrameAnsySF::~CFrameAnsySF() { FreeChannel(m_Channel); }

void CFrameAnsySF::ResetData(int32_t dataType) {
    CFrameAnsy::ResetData(dataType);
    ResetChannel(m_Channel);
}

void CFrameAnsySF::ParseData_av(const uint8_t* buf, int32_t& consumed, int32_t length) {
    // A pass stops early when the partial frames reach a limit; the frames
    // are handed out (all of them given up if that is not enough) and parsing
    // goes on.
    for (;;) {
        if (!ParsePacks(buf, consumed, length)) {
            return;
        }
        EmitFrames(m_Channel, false);
        // A pass that reached the end of the data returns; only a stop on the limit loops to parse
        // on from consumed.
        if (!m_bHeldFull) {
            return;
        }
        // Still at the limit after a normal emit: the forced emit makes room for the next pass.
        if (HeldFull(static_cast<int32_t>(m_Channel.frames.size()))) {
            EmitFrames(m_Channel, true);
        }
    }
}

void CFrameAnsySF::ParseData_audio(const uint8_t* buf, int32_t& consumed, int32_t length) {
    for (;;) {
        if (!ParsePacks(buf, consumed, length)) {
            return;
        }
        EmitAudioFrames(m_Channel, false);
        if (!m_bHeldFull) {
            return;
        }
        if (HeldFull(static_cast<int32_t>(m_Channel.frames.size()))) {
            EmitAudioFrames(m_Channel, true);
        }
    }
}

bool CFrameAnsySF::ParseStdPacks(const uint8_t* buf, int32_t& consumed, int32_t length, int32_t shift) {
    m_bHeldFull = false;
    // A position is tried while more than the shortest header remains behind it.
    const int32_t limit = length - (14 + shift);
    int32_t pos = std::max(consumed, 0);
    bool recognised = false;
    while (pos < limit) {
        const uint8_t* p = buf + pos;
        // NextStdHead reads up to limit-1+shift+11, which is length-4, so the scan stays inside
        // the buffer.
        if (!IsStdHead(p, shift)) {
            pos = NextStdHead(buf, pos + 1, limit, shift);
            continue;
        }
        recognised = true;
        const uint8_t typeByte = p[shift + 11];
        const uint8_t type = typeByte >> 4;
        // The header length comes from the type nibble (at most 4, by IsStdHead): 0-2 give 26, 3
        // gives 22, 4 gives 14, plus shift. With shift 4 and type byte 0x31, the type is 3 and
        // head is 26.
        const int32_t head = (type <= 2 ? 26 : type == 3 ? 22 : 14) + shift;
        if (length - pos < head) {
            break;  // the length field has not arrived yet
        }
        // The payload length is the header's last two bytes.
        const int32_t payload = ReadBE16(p + head - 2);
        if (payload == 0) {
            pos += head;
            continue;
        }
        if (length - pos < head + payload) {
            break;
        }
        Packet pk{};
        pk.pHead = p;
        pk.nHeadLen = head;
        pk.nPayloadLen = payload;
        pk.nSeq = ReadBE16(p + shift + 2);
        pk.nFrameNo = -1;
        // A low nibble of 0 or 1 marks a packet that starts a frame.
        pk.bStarts = (typeByte & 0x0F) <= 1;
        pk.bEnd = (p[shift + 1] & 0x80) != 0;
        pk.nType = type;
        // Only types 3 and 4 carry a codec, in the low seven bits of byte shift+1.
        pk.nCodec = type >= 3 ? static_cast<uint8_t>(p[shift + 1] & 0x7F) : 0;
        // The short control header ends inside the time stamp field; the
        // stamp is read only where the packet covers it.
        pk.nTimeStamp = head + payload >= shift + 20 ? ReadTimeStamp(p + shift + 12) : 0;
        const PackResult r = AddPacket(m_Channel, pk);
        if (r == kPackNoMemory) {
            pos = length;
            break;
        }
        // kPackSkipByte advances one byte to rescan inside this packet; any other result steps
        // over the whole packet.
        pos += r == kPackSkipByte ? 1 : head + payload;
        if (r == kPackTaken && HeldFull(static_cast<int32_t>(m_Channel.frames.size()))) {
            m_bHeldFull = true;
            break;
        }
    }
    consumed = pos;
    return recognised;
}

// Writes the 22+shift type-3 header, with "01cd" ahead of it when shift is 4; bytes not set here
// keep what the caller's buffer held.
bool CFrameAnsySF::WriteStdAudioHead(uint8_t* buffer, int32_t size, uint8_t codec, int32_t payloadLen,
                                     int32_t& headLen, int32_t shift) {
    const int32_t head = 22 + shift;
    headLen = 0;
    // payloadLen must fit the 16-bit length field; headLen stays 0 on failure.
    if (buffer == nullptr || size < head || payloadLen < 0 || payloadLen > 0xFFFF) {
        return false;
    }
    if (shift == 4) {
        buffer[0] = '0';
        buffer[1] = '1';
        buffer[2] = 'c';
        buffer[3] = 'd';
    }
    uint8_t* p = buffer + shift;
    p[0] = 0x81;
    p[1] = static_cast<uint8_t>(0x80 | (codec & 0x7F));
    WriteBE16(p + 2, NextTalkSeq());
    p[10] = 0x01;
    p[11] = 0x30;  // audio, starts a frame
    // The length goes in the last two header bytes, at head-2, where ParseStdPacks reads it.
    WriteBE16(p + 20, static_cast<uint32_t>(payloadLen));
    headLen = head;
    return true;
}

// Only types 0-2 are timed, and nHeadLen must cover the 8 bytes at shift+12; the little-endian
// value is divided by 1000, so 5,000,000 gives 5000.
bool CFrameAnsySF::StdFrameTime(const MediaFrameRecord& frame, int64_t& time, int32_t shift) {
    if (frame.nFrameType > 2 || frame.pData == nullptr || frame.nHeadLen < shift + 20) {
        return false;
    }
    time = static_cast<int64_t>(ReadLE64(frame.pData + shift + 12) / 1000);
    return true;
}
