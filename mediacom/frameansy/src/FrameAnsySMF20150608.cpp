/*
 * Multi-channel parser of the dated format: the scan, header layout and stop rules are those of
 * the single-channel parser, but the first magic byte, '0' to 'O', gives a stream number that
 * ChannelFor maps to a channel slot. Each packet the assembler takes is passed to PutAFrame, and
 * the held-frame limit is checked over all slots through HeldFrames.
 */
#include "frameansy/FrameAnsySMF20150608.h"

#include <algorithm>

#include "FrameAnsyBytes.h"

using frameansy::IsDatedMagic;
using frameansy::IsStreamFlag;
using frameansy::NextDatedHead;
using frameansy::ReadBE16;

// The byte order is fixed at 0, as in the single-channel dated format.
CFrameAnsySMF20150608::CFrameAnsySMF20150608() : CFrameAnsyMF(0, 9) {}

bool CFrameAnsySMF20150608::GetFrameTime(const MediaFrameRecord& frame, int64_t& time) {
    return DatedFrameTime(frame, time);
}

bool CFrameAnsySMF20150608::ParsePacks(const uint8_t* buf, int32_t& consumed, int32_t length) {
    m_bHeldFull = false;
    const int32_t limit = length - kDatedHeadLen;
    int32_t pos = std::max(consumed, 0);
    bool recognised = false;
    while (pos < limit) {
        const uint8_t* p = buf + pos;
        // In multi mode, any first byte from 0x30 to 0x4F starts a magic.
        if (!IsDatedMagic(p, true)) {
            if (IsStreamFlag(p)) {
                ReportStreamFlag(p);
                break;
            }
            pos = NextDatedHead(buf, pos + 1, limit, true);
            continue;
        }
        recognised = true;
        const int32_t payload = ReadBE16(p + 24);
        if (payload == 0) {
            pos += kDatedHeadLen;
            continue;
        }
        if (length - pos < kDatedHeadLen + payload) {
            break;
        }
        // p[0]-0x30 gives streams 0 to 31 ('O' is 31); ChannelFor returns null at or above
        // kStreams or once every slot is bound.
        ChannelState* ch = ChannelFor(p[0] - 0x30);
        bool added = false;
        if (ch == nullptr) {
            // A stream number beyond the channels: its packets are skipped.
        } else if (p[8] == 4) {
            added = IsEndPacket(p, payload) && AddEndFrame(*ch, ReadBE16(p + 6));
        } else {
            Packet pk{};
            DecodeDated(p, payload, pk);
            const PackResult r = AddPacket(*ch, pk);
            if (r == kPackNoMemory) {
                pos = length;
                break;
            }
            added = r == kPackTaken;
        }
        // Skipped and rejected packets are stepped over whole as well.
        pos += kDatedHeadLen + payload;
        if (added) {
            // In an av pass this hands the frames out at once, which lowers HeldFrames before the
            // check.
            PutAFrame(*ch);
            if (HeldFull(HeldFrames())) {
                m_bHeldFull = true;
                break;
            }
        }
    }
    consumed = pos;
    return recognised;
}
