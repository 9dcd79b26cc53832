/*
 * Single-channel parser of the dated format: it scans for the "01cd" magic, reads the payload
 * length at byte 24 of the fixed kDatedHeadLen header, and feeds each complete packet to the one
 * channel. A packet with byte 8 equal to 4 is an end packet; any other is decoded into a Packet. A
 * pass stops at an incomplete packet, at the "01dc" flag, or when held frames reach the limit,
 * which sets m_bHeldFull for the caller's loop.
 */
#include "frameansy/FrameAnsyS20150608.h"

#include <algorithm>

#include "FrameAnsyBytes.h"

using frameansy::IsDatedMagic;
using frameansy::IsStreamFlag;
using frameansy::NextDatedHead;
using frameansy::ReadBE16;

// The byte order is fixed at 0, whatever the factory was given.
CFrameAnsyS20150608::CFrameAnsyS20150608() : CFrameAnsySF(0, 9) {}

bool CFrameAnsyS20150608::GetFrameTime(const MediaFrameRecord& frame, int64_t& time) {
    return DatedFrameTime(frame, time);
}

bool CFrameAnsyS20150608::ParsePacks(const uint8_t* buf, int32_t& consumed, int32_t length) {
    m_bHeldFull = false;
    // A position is tried only while more than a whole header remains behind it.
    const int32_t limit = length - kDatedHeadLen;
    // A negative consumed offset restarts at the buffer's start.
    int32_t pos = std::max(consumed, 0);
    bool recognised = false;
    while (pos < limit) {
        const uint8_t* p = buf + pos;
        if (!IsDatedMagic(p, false)) {
            if (IsStreamFlag(p)) {
                // Not a stream of this format: stop here and keep the bytes.
                ReportStreamFlag(p);
                break;
            }
            pos = NextDatedHead(buf, pos + 1, limit, false);
            continue;
        }
        recognised = true;
        const int32_t payload = ReadBE16(p + 24);
        // An empty packet steps over its header alone and still counts as recognised.
        if (payload == 0) {
            pos += kDatedHeadLen;
            continue;
        }
        // For an incomplete packet, consumed stays at its magic, so a later call with more bytes
        // re-reads it whole.
        if (length - pos < kDatedHeadLen + payload) {
            break;
        }
        bool added = false;
        if (p[8] == 4) {
            added = IsEndPacket(p, payload) && AddEndFrame(m_Channel, ReadBE16(p + 6));
        } else {
            Packet pk{};
            DecodeDated(p, payload, pk);
            const PackResult r = AddPacket(m_Channel, pk);
            // Without memory, the rest of the buffer is counted as consumed.
            if (r == kPackNoMemory) {
                pos = length;
                break;
            }
            added = r == kPackTaken;
        }
        pos += kDatedHeadLen + payload;
        // Only a packet the assembler took is checked against the held-frame limit.
        if (added && HeldFull(static_cast<int32_t>(m_Channel.frames.size()))) {
            m_bHeldFull = true;
            break;
        }
    }
    consumed = pos;
    // False means no magic was met in this pass, and the caller's loop returns on it.
    return recognised;
}
